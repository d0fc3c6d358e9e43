// kest-ctl tree: the object paths below a path, found by introspecting
// each object and following its child nodes, drawn as a tree.
#include <cstdio>

#include "ctl/bus-calls.h"
#include "ctl/ctl.h"
#include "ctl/introspection.h"
#include "ctl/json.h"

namespace ctl {

namespace {

struct TreeNode {
  std::string path;
  std::vector<TreeNode> children;
};

std::string child_path(const std::string &parent, const std::string &child) {
  return parent == "/" ? "/" + child : parent + "/" + child;
}

// The objects below `path`; a child that cannot be introspected is shown
// without children.  Fails only for the top object.
TreeNode explore(KestConnection *connection, const std::string &name, const std::string &path, bool top) {
  TreeNode node{path, {}};
  KestError error;
  kest_error_init(&error);
  std::optional<std::string> xml = introspect(connection, name.c_str(), path.c_str(), &error);
  if (!xml) {
    if (top)
      fail("cannot introspect %s %s: %s", name.c_str(), path.c_str(), error_text(error).c_str());
    kest_error_free(&error);
    return node;
  }
  IntrospectNode parsed;
  std::string problem;
  if (!parse_introspection(*xml, &parsed, &problem)) {
    if (top)
      fail("the introspection of %s %s is not well-formed: %s", name.c_str(), path.c_str(), problem.c_str());
    return node;
  }
  for (const std::string &child : parsed.children) {
    std::string sub = child_path(path, child);
    if (kest_validate_path(sub.c_str(), nullptr))
      node.children.push_back(explore(connection, name, sub, false));
  }
  return node;
}

void draw(const TreeNode &node, const std::string &prefix) {
  for (size_t i = 0; i < node.children.size(); i++) {
    bool last = i + 1 == node.children.size();
    printf("%s%s%s\n", prefix.c_str(), last ? "└─ " : "├─ ", node.children[i].path.c_str());
    draw(node.children[i], prefix + (last ? "   " : "│  "));
  }
}

std::string tree_json(const TreeNode &node) {
  std::string out = "{\"path\":" + json_string(node.path) + ",\"children\":[";
  for (size_t i = 0; i < node.children.size(); i++)
    out += (i > 0 ? "," : "") + tree_json(node.children[i]);
  return out + "]}";
}

}  // namespace

int run_tree(const Options &options) {
  check_command_line(options, "tree", {"--json"}, 1, 2, "NAME [PATH]");
  const std::string &name = options.args[0];
  std::string path = options.args.size() > 1 ? options.args[1] : "/";
  if (!kest_validate_bus_name(name.c_str(), nullptr))
    fail("\"%s\" is not a valid bus name", name.c_str());
  if (!kest_validate_path(path.c_str(), nullptr))
    fail("\"%s\" is not a valid object path", path.c_str());
  KestConnection *connection = connect(options);
  TreeNode root = explore(connection, name, path, true);
  if (options.json) {
    printf("%s\n", tree_json(root).c_str());
  } else {
    printf("%s\n", root.path.c_str());
    draw(root, "");
  }
  return 0;
}

}  // namespace ctl
