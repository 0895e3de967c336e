/*
 * Cuts a byte source into lines, keeping bytes read past one line feed for the next call.
 */
#include "internal/engine/pipes.h"

#include <cstring>

namespace stavel::engine::detail {

base::Result<std::string> LineReader::ReadLine(std::string* partial) {
  std::string line;
  for (;;) {
    if (pos_ < len_) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        // Counts the line feed: with "ok\nab" buffered, n is 3 and "ab" waits for the next call.
        size_t n = static_cast<const char*>(nl) - start + 1;
        line.append(start, n);
        pos_ += n;
        return line;
      }
      line.append(start, len_ - pos_);
      pos_ = len_ = 0;
    }
    auto r = src_(buf_.data(), buf_.size());
    if (!r) return base::Unexpected(r.error());
    if (*r == 0) {
      if (partial) *partial = std::move(line);
      return base::Unexpected(base::Error::New("EOF"));
    }
    pos_ = 0;
    len_ = *r;
  }
}

}  // namespace stavel::engine::detail
