// kest-ctl capture: the messages the rules select written to standard
// output as a pcap capture; with --read, a capture printed back as
// monitor prints messages.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "ctl/ctl.h"
#include "ctl/message-format.h"
#include "ctl/pcap.h"
#include "ctl/watch.h"

namespace ctl {

namespace {

int read_capture(const Options &options) {
  check_command_line(options, "capture --read", {"--read=", "--json"}, 0, 0, "no match rules");
  const char *name = options.read_file.c_str();
  FILE *in = strcmp(name, "-") == 0 ? stdin : fopen(name, "rb");
  if (in == nullptr)
    fail("cannot open %s: %s", name, strerror(errno));
  PcapReader reader(in);
  std::string problem;
  if (!reader.read_header(&problem))
    fail("%s: %s", name, problem.c_str());
  uint64_t timestamp_us = 0;
  std::string data;
  std::string undecodable;
  for (long n = 1; reader.next(&timestamp_us, &data, &problem); n++) {
    KestError error;
    kest_error_init(&error);
    KestMessage *message = kest_message_demarshal(data.data(), static_cast<int>(data.size()), &error);
    if (message == nullptr) {
      // The descriptors a message carried are not in the file, so such a
      // message cannot be read back; the others still are.
      if (undecodable.empty())
        undecodable = "record " + std::to_string(n) + " is not a valid message: " + error.message;
      kest_error_free(&error);
      continue;
    }
    std::string text = options.json ? message_json(message, timestamp_us) : message_text(message, timestamp_us);
    fputs(text.c_str(), stdout);
    kest_message_unref(message);
  }
  if (!problem.empty())
    fail("%s: %s", name, problem.c_str());
  if (in != stdin)
    fclose(in);
  if (!undecodable.empty())
    fail("%s: %s", name, undecodable.c_str());
  return 0;
}

}  // namespace

int run_capture(const Options &options) {
  if (!options.read_file.empty())
    return read_capture(options);
  check_command_line(options, "capture", {}, 0, -1, "match rules");
  if (isatty(STDOUT_FILENO))
    fail("capture writes binary data: send standard output to a file or a pipe");
  if (!pcap_write_header(stdout))
    fail("cannot write the capture: %s", strerror(errno));
  watch_bus(options, [](KestMessage *message, uint64_t timestamp_us) {
    char *data = nullptr;
    int length = 0;
    if (!kest_message_marshal(message, &data, &length))
      fail("out of memory");
    bool ok = pcap_write_record(stdout, timestamp_us, data, static_cast<uint32_t>(length));
    kest_free(data);
    if (!ok)
      fail("cannot write the capture: %s", strerror(errno));
  });
  return 0;
}

}  // namespace ctl
