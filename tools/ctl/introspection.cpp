// Reading introspection documents with expat; apart because tree and
// introspect both need it.
#include "ctl/introspection.h"

#include <expat.h>

#include <cstring>

namespace ctl {

namespace {

struct Parse {
  IntrospectNode *node;
  int depth = 0;  // of elements; the root node is 1
  IntrospectInterface *interface = nullptr;
  IntrospectMember *member = nullptr;
  std::string member_kind;
};

const char *attribute(const XML_Char **attrs, const char *name) {
  for (int i = 0; attrs[i] != nullptr; i += 2)
    if (strcmp(attrs[i], name) == 0)
      return attrs[i + 1];
  return nullptr;
}

std::string text(const char *value) { return value != nullptr ? value : ""; }

void start(void *data, const XML_Char *element, const XML_Char **attrs) {
  auto *p = static_cast<Parse *>(data);
  p->depth++;
  if (strcmp(element, "node") == 0 && p->depth == 2) {
    const char *name = attribute(attrs, "name");
    if (name != nullptr)
      p->node->children.push_back(name);
  } else if (strcmp(element, "interface") == 0 && p->depth == 2) {
    p->node->interfaces.push_back({});
    p->interface = &p->node->interfaces.back();
    p->interface->name = text(attribute(attrs, "name"));
  } else if (p->interface != nullptr && p->depth == 3 &&
             (strcmp(element, "method") == 0 || strcmp(element, "signal") == 0 ||
              strcmp(element, "property") == 0)) {
    std::vector<IntrospectMember> *list = strcmp(element, "method") == 0   ? &p->interface->methods
                                          : strcmp(element, "signal") == 0 ? &p->interface->signals
                                                                           : &p->interface->properties;
    list->push_back({});
    p->member = &list->back();
    p->member_kind = element;
    p->member->name = text(attribute(attrs, "name"));
    p->member->type = text(attribute(attrs, "type"));
    p->member->access = text(attribute(attrs, "access"));
  } else if (strcmp(element, "arg") == 0 && p->member != nullptr && p->depth == 4) {
    IntrospectArg arg{text(attribute(attrs, "name")), text(attribute(attrs, "type")),
                      text(attribute(attrs, "direction"))};
    // A method's arguments are inputs unless they say otherwise.
    if (arg.direction.empty() && p->member_kind == "method")
      arg.direction = "in";
    p->member->args.push_back(arg);
  } else if (strcmp(element, "annotation") == 0) {
    Annotations *to = p->depth == 4 && p->member != nullptr      ? &p->member->annotations
                      : p->depth == 3 && p->interface != nullptr ? &p->interface->annotations
                                                                 : nullptr;
    if (to != nullptr)
      to->push_back({text(attribute(attrs, "name")), text(attribute(attrs, "value"))});
  }
}

void end(void *data, const XML_Char *) {
  auto *p = static_cast<Parse *>(data);
  if (p->depth == 3)
    p->member = nullptr;
  if (p->depth == 2)
    p->interface = nullptr;
  p->depth--;
}

}  // namespace

bool parse_introspection(const std::string &xml, IntrospectNode *node, std::string *problem) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) {
    *problem = "out of memory";
    return false;
  }
  Parse p{node};
  XML_SetUserData(parser, &p);
  XML_SetElementHandler(parser, start, end);
  bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  if (!ok)
    *problem = "line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
               std::to_string(XML_GetCurrentColumnNumber(parser)) + ": " +
               XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  return ok;
}

}  // namespace ctl
