// Writing and reading pcap capture files; apart because capture writes
// them and capture --read reads them.
#include "ctl/pcap.h"

#include <cstring>

namespace ctl {

namespace {

constexpr uint32_t kPcapMagicNanoseconds = 0xa1b23c4d;

void put32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }
void put16(unsigned char *p, uint16_t v) { memcpy(p, &v, 2); }

uint32_t swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

}  // namespace

bool pcap_write_header(FILE *out) {
  unsigned char header[24];
  put32(header, kPcapMagic);
  put16(header + 4, 2);  // version 2.4
  put16(header + 6, 4);
  put32(header + 8, 0);  // times are UTC
  put32(header + 12, 0);
  put32(header + 16, kPcapSnapLength);
  put32(header + 20, kPcapLinkType);
  return fwrite(header, sizeof header, 1, out) == 1 && fflush(out) == 0;
}

bool pcap_write_record(FILE *out, uint64_t timestamp_us, const char *data, uint32_t length) {
  unsigned char header[16];
  put32(header, static_cast<uint32_t>(timestamp_us / 1000000u));
  put32(header + 4, static_cast<uint32_t>(timestamp_us % 1000000u));
  put32(header + 8, length);
  put32(header + 12, length);
  return fwrite(header, sizeof header, 1, out) == 1 && (length == 0 || fwrite(data, length, 1, out) == 1) &&
         fflush(out) == 0;
}

uint32_t PcapReader::u32(const unsigned char *p) const {
  uint32_t v = 0;
  memcpy(&v, p, 4);
  return swapped_ ? swap32(v) : v;
}

bool PcapReader::read_header(std::string *problem) {
  unsigned char header[24];
  if (fread(header, sizeof header, 1, in_) != 1) {
    *problem = "no capture file header";
    return false;
  }
  uint32_t magic = 0;
  memcpy(&magic, header, 4);
  if (magic == kPcapMagic || magic == kPcapMagicNanoseconds) {
    swapped_ = false;
  } else if (swap32(magic) == kPcapMagic || swap32(magic) == kPcapMagicNanoseconds) {
    swapped_ = true;
    magic = swap32(magic);
  } else {
    *problem = "not a pcap capture file";
    return false;
  }
  nanoseconds_ = magic == kPcapMagicNanoseconds;
  uint32_t link_type = u32(header + 20) & 0x0fffffffu;
  if (link_type != kPcapLinkType) {
    *problem = "not a capture of bus messages (link type " + std::to_string(link_type) + ")";
    return false;
  }
  return true;
}

bool PcapReader::next(uint64_t *timestamp_us, std::string *data, std::string *problem) {
  unsigned char header[16];
  size_t got = fread(header, 1, sizeof header, in_);
  if (got == 0)
    return false;
  if (got != sizeof header) {
    *problem = "a record header is cut short";
    return false;
  }
  uint32_t fraction = u32(header + 4);
  *timestamp_us = static_cast<uint64_t>(u32(header)) * 1000000u + (nanoseconds_ ? fraction / 1000u : fraction);
  uint32_t length = u32(header + 8);
  if (length > kPcapSnapLength) {
    *problem = "a record is longer than any message";
    return false;
  }
  data->resize(length);
  if (length > 0 && fread(data->data(), length, 1, in_) != 1) {
    *problem = "a record is cut short";
    return false;
  }
  return true;
}

}  // namespace ctl
