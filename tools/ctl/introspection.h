// An introspection document read into its parts: the interfaces of one
// object with their methods, signals, properties and annotations, and the
// names of its child nodes.
#ifndef KEST_TOOLS_CTL_INTROSPECTION_H
#define KEST_TOOLS_CTL_INTROSPECTION_H

#include <string>
#include <utility>
#include <vector>

namespace ctl {

using Annotations = std::vector<std::pair<std::string, std::string>>;

struct IntrospectArg {
  std::string name;  // may be empty
  std::string type;
  std::string direction;  // "in" or "out" for methods, empty otherwise
};

// A method, signal or property.
struct IntrospectMember {
  std::string name;
  std::vector<IntrospectArg> args;
  std::string type;    // properties
  std::string access;  // properties
  Annotations annotations;
};

struct IntrospectInterface {
  std::string name;
  std::vector<IntrospectMember> methods;
  std::vector<IntrospectMember> signals;
  std::vector<IntrospectMember> properties;
  Annotations annotations;
};

struct IntrospectNode {
  std::vector<IntrospectInterface> interfaces;
  std::vector<std::string> children;
};

// False with `problem` set ("line L, column C: ...") when `xml` is not
// well-formed.
bool parse_introspection(const std::string &xml, IntrospectNode *node, std::string *problem);

}  // namespace ctl

#endif
