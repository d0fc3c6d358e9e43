// Capture files in the standard pcap format: the 24-byte file header
// (microsecond timestamps, the link type registered for messages of this
// wire format), then one record per message whose data are the message's
// exact wire bytes.
#ifndef KEST_TOOLS_CTL_PCAP_H
#define KEST_TOOLS_CTL_PCAP_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace ctl {

inline constexpr uint32_t kPcapMagic = 0xa1b2c3d4;  // microsecond timestamps
inline constexpr uint32_t kPcapLinkType = 231;      // messages of this wire format
inline constexpr uint32_t kPcapSnapLength = 134217728;  // the longest message

// False when writing fails.
bool pcap_write_header(FILE *out);
bool pcap_write_record(FILE *out, uint64_t timestamp_us, const char *data, uint32_t length);

// Reads a capture written in either byte order.
class PcapReader {
 public:
  explicit PcapReader(FILE *in) : in_(in) {}
  // False with `problem` set when the file header is missing or is not a
  // capture of bus messages.
  bool read_header(std::string *problem);
  // The next record: true with its data; false at the end of the file, or
  // with `problem` set when the record is cut short or too long.
  bool next(uint64_t *timestamp_us, std::string *data, std::string *problem);

 private:
  uint32_t u32(const unsigned char *p) const;
  FILE *in_;
  bool swapped_ = false;
  bool nanoseconds_ = false;
};

}  // namespace ctl

#endif
