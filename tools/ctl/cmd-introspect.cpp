// kest-ctl introspect: one object's interfaces with their methods (input
// and output signatures), signals, properties and annotations; the raw
// document with --xml, or JSON.
#include <cstdio>

#include "ctl/bus-calls.h"
#include "ctl/ctl.h"
#include "ctl/introspection.h"
#include "ctl/json.h"

namespace ctl {

namespace {

// "(s name, i)" from the arguments of one direction (all when empty).
std::string arg_list(const std::vector<IntrospectArg> &args, const char *direction) {
  std::string out = "(";
  bool first = true;
  for (const IntrospectArg &arg : args) {
    if (*direction != '\0' && arg.direction != direction)
      continue;
    if (!first)
      out += ", ";
    first = false;
    out += arg.type;
    if (!arg.name.empty())
      out += " " + arg.name;
  }
  return out + ")";
}

void print_annotations(const Annotations &annotations, const char *indent) {
  for (const auto &[name, value] : annotations)
    printf("%sannotation %s = %s\n", indent, name.c_str(), json_string(value).c_str());
}

void print_readable(const IntrospectNode &node) {
  for (const IntrospectInterface &interface : node.interfaces) {
    printf("interface %s\n", interface.name.c_str());
    print_annotations(interface.annotations, "  ");
    for (const IntrospectMember &m : interface.methods) {
      printf("  method %s%s -> %s\n", m.name.c_str(), arg_list(m.args, "in").c_str(), arg_list(m.args, "out").c_str());
      print_annotations(m.annotations, "    ");
    }
    for (const IntrospectMember &s : interface.signals) {
      printf("  signal %s%s\n", s.name.c_str(), arg_list(s.args, "").c_str());
      print_annotations(s.annotations, "    ");
    }
    for (const IntrospectMember &p : interface.properties) {
      printf("  property %s %s %s\n", p.name.c_str(), p.type.c_str(), p.access.c_str());
      print_annotations(p.annotations, "    ");
    }
  }
  for (const std::string &child : node.children)
    printf("node %s\n", child.c_str());
}

std::string annotations_json(const Annotations &annotations) {
  std::string out = "{";
  for (size_t i = 0; i < annotations.size(); i++)
    out += (i > 0 ? "," : "") + json_string(annotations[i].first) + ":" + json_string(annotations[i].second);
  return out + "}";
}

std::string signature_of(const std::vector<IntrospectArg> &args, const char *direction) {
  std::string out;
  for (const IntrospectArg &arg : args)
    if (*direction == '\0' || arg.direction == direction)
      out += arg.type;
  return out;
}

std::string args_json(const std::vector<IntrospectArg> &args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); i++) {
    out += i > 0 ? "," : "";
    out += "{\"name\":" + (args[i].name.empty() ? std::string("null") : json_string(args[i].name)) +
           ",\"type\":" + json_string(args[i].type);
    if (!args[i].direction.empty())
      out += ",\"direction\":" + json_string(args[i].direction);
    out += "}";
  }
  return out + "]";
}

void print_json(const IntrospectNode &node) {
  std::string out = "{\"interfaces\":[";
  for (size_t i = 0; i < node.interfaces.size(); i++) {
    const IntrospectInterface &in = node.interfaces[i];
    out += (i > 0 ? "," : "") + std::string("{\"name\":") + json_string(in.name) + ",\"methods\":[";
    for (size_t j = 0; j < in.methods.size(); j++) {
      const IntrospectMember &m = in.methods[j];
      out += (j > 0 ? "," : "") + std::string("{\"name\":") + json_string(m.name) +
             ",\"in\":" + json_string(signature_of(m.args, "in")) +
             ",\"out\":" + json_string(signature_of(m.args, "out")) + ",\"args\":" + args_json(m.args) +
             ",\"annotations\":" + annotations_json(m.annotations) + "}";
    }
    out += "],\"signals\":[";
    for (size_t j = 0; j < in.signals.size(); j++) {
      const IntrospectMember &s = in.signals[j];
      out += (j > 0 ? "," : "") + std::string("{\"name\":") + json_string(s.name) +
             ",\"signature\":" + json_string(signature_of(s.args, "")) + ",\"args\":" + args_json(s.args) +
             ",\"annotations\":" + annotations_json(s.annotations) + "}";
    }
    out += "],\"properties\":[";
    for (size_t j = 0; j < in.properties.size(); j++) {
      const IntrospectMember &p = in.properties[j];
      out += (j > 0 ? "," : "") + std::string("{\"name\":") + json_string(p.name) +
             ",\"type\":" + json_string(p.type) + ",\"access\":" + json_string(p.access) +
             ",\"annotations\":" + annotations_json(p.annotations) + "}";
    }
    out += "],\"annotations\":" + annotations_json(in.annotations) + "}";
  }
  out += "],\"nodes\":[";
  for (size_t i = 0; i < node.children.size(); i++)
    out += (i > 0 ? "," : "") + json_string(node.children[i]);
  printf("%s]}\n", out.c_str());
}

}  // namespace

int run_introspect(const Options &options) {
  check_command_line(options, "introspect", {"--xml", "--json"}, 2, 2, "NAME PATH");
  const std::string &name = options.args[0];
  const std::string &path = options.args[1];
  if (!kest_validate_bus_name(name.c_str(), nullptr))
    fail("\"%s\" is not a valid bus name", name.c_str());
  if (!kest_validate_path(path.c_str(), nullptr))
    fail("\"%s\" is not a valid object path", path.c_str());
  if (options.xml && options.json)
    fail("introspect takes --xml or --json, not both");
  KestConnection *connection = connect(options);
  KestError error;
  kest_error_init(&error);
  std::optional<std::string> xml = introspect(connection, name.c_str(), path.c_str(), &error);
  if (!xml)
    fail("cannot introspect %s %s: %s", name.c_str(), path.c_str(), error_text(error).c_str());
  if (options.xml) {
    fputs(xml->c_str(), stdout);
    return 0;
  }
  IntrospectNode node;
  std::string problem;
  if (!parse_introspection(*xml, &node, &problem))
    fail("the introspection of %s %s is not well-formed: %s", name.c_str(), path.c_str(), problem.c_str());
  if (options.json)
    print_json(node);
  else
    print_readable(node);
  return 0;
}

}  // namespace ctl
