// The XML driver: the whole file goes to the XML parser in one piece, and
// its element and text events go to the configuration parser.  The XML
// parser allocates through the library's allocator and reads every file
// as UTF-8, whatever its declaration says.
#include "bus/config/config-loader.h"

#include <expat.h>

#include "bus/config/config-parser.h"
#include "kest/foundation/diagnostics.h"
#include "kest/platform/file-io.h"
#include "kest/kest-memory.h"
#include "kest/platform/paths.h"
#include "kest/foundation/string-buffer.h"

namespace {

struct ExpatParseContext {
  BusConfigParser *parser;
  const char *filename;
  KestString content;  // text since the previous element event
  KestError *error;
  bool failed;
  XML_Parser expat;
};

// The allocator's null for a size of 0 would read as a failure (and a
// reallocation to 0 would free the block), so such requests ask for one
// byte instead.
void *expat_malloc(size_t size) { return kest_malloc(size != 0 ? size : 1); }
void *expat_realloc(void *memory, size_t size) { return kest_realloc(memory, size != 0 ? size : 1); }
void expat_free(void *memory) { kest_free(memory); }

const XML_Memory_Handling_Suite memsuite = {expat_malloc, expat_realloc, expat_free};

void set_oom(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

// Later events are ignored once a handler failed; stopping the XML parser
// saves reading the rest.
void fail(ExpatParseContext *context) {
  context->failed = true;
  XML_StopParser(context->expat, XML_FALSE);
}

bool process_content(ExpatParseContext *context) {
  if (_kest_string_get_length(&context->content) == 0)
    return true;
  bool ok = bus_config_parser_content(context->parser, &context->content, context->error);
  _kest_string_set_length(&context->content, 0);
  if (!ok)
    fail(context);
  return ok;
}

void expat_start_element(void *data, const XML_Char *name, const XML_Char **atts) {
  ExpatParseContext *context = static_cast<ExpatParseContext *>(data);
  if (context->failed || !process_content(context))
    return;

  int n_attrs = 0;
  while (atts[n_attrs * 2] != nullptr)
    ++n_attrs;
  const char **names = kest_new0(const char *, n_attrs + 1);
  const char **values = kest_new0(const char *, n_attrs + 1);
  if (names == nullptr || values == nullptr) {
    kest_free(names);
    kest_free(values);
    set_oom(context->error);
    fail(context);
    return;
  }
  for (int i = 0; i < n_attrs; ++i) {
    names[i] = atts[i * 2];
    values[i] = atts[i * 2 + 1];
  }
  if (!bus_config_parser_start_element(context->parser, name, names, values, context->error))
    fail(context);
  kest_free(names);
  kest_free(values);
}

void expat_end_element(void *data, const XML_Char *name) {
  ExpatParseContext *context = static_cast<ExpatParseContext *>(data);
  if (context->failed || !process_content(context))
    return;
  if (!bus_config_parser_end_element(context->parser, name, context->error))
    fail(context);
}

void expat_character_data(void *data, const XML_Char *s, int len) {
  ExpatParseContext *context = static_cast<ExpatParseContext *>(data);
  if (context->failed)
    return;
  if (!_kest_string_append_len(&context->content, s, len)) {
    set_oom(context->error);
    fail(context);
  }
}

}  // namespace

BusConfigParser *bus_config_load(const KestString *file, bool is_toplevel, const BusConfigParser *parent,
                                 KestError *error) {
  // Handlers set the first error here; it goes to the caller at the end.
  KestError local_error = KEST_ERROR_INIT;
  ExpatParseContext context;
  context.parser = nullptr;
  context.filename = _kest_string_get_const_data(file);
  context.error = &local_error;
  context.failed = false;
  context.expat = nullptr;
  if (!_kest_string_init(&context.content)) {
    set_oom(error);
    return nullptr;
  }

  BusConfigParser *result = nullptr;
  KestString dirname, data;
  bool have_dirname = false, have_data = false;

  context.expat = XML_ParserCreate_MM("UTF-8", &memsuite, nullptr);
  if (context.expat == nullptr) {
    set_oom(&local_error);
    goto out;
  }

  have_dirname = _kest_string_init(&dirname);
  if (!have_dirname || !_kest_string_get_dirname(file, &dirname)) {
    set_oom(&local_error);
    goto out;
  }
  context.parser = bus_config_parser_new(&dirname, is_toplevel, parent);
  if (context.parser == nullptr) {
    set_oom(&local_error);
    goto out;
  }

  XML_SetUserData(context.expat, &context);
  XML_SetElementHandler(context.expat, expat_start_element, expat_end_element);
  XML_SetCharacterDataHandler(context.expat, expat_character_data);

  have_data = _kest_string_init(&data);
  if (!have_data) {
    set_oom(&local_error);
    goto out;
  }
  if (!_kest_file_get_contents(&data, file, &local_error))
    goto out;

  if (XML_Parse(context.expat, _kest_string_get_const_data(&data), _kest_string_get_length(&data), XML_TRUE) ==
          XML_STATUS_ERROR &&
      !kest_error_is_set(&local_error)) {
    XML_Error code = XML_GetErrorCode(context.expat);
    if (code == XML_ERROR_NO_MEMORY)
      set_oom(&local_error);
    else
      kest_set_error(&local_error, KEST_ERROR_FAILED, "Error in file %s, line %d, column %d: %s\n", context.filename,
                     static_cast<int>(XML_GetCurrentLineNumber(context.expat)),
                     static_cast<int>(XML_GetCurrentColumnNumber(context.expat)), XML_ErrorString(code));
    goto out;
  }
  if (context.failed || kest_error_is_set(&local_error))
    goto out;
  if (!bus_config_parser_finished(context.parser, &local_error))
    goto out;

  result = context.parser;
  context.parser = nullptr;

out:
  if (context.parser != nullptr)
    bus_config_parser_unref(context.parser);
  if (context.expat != nullptr)
    XML_ParserFree(context.expat);
  if (have_data)
    _kest_string_free(&data);
  if (have_dirname)
    _kest_string_free(&dirname);
  _kest_string_free(&context.content);
  if (result == nullptr)
    kest_move_error(&local_error, error);
  return result;
}
