#include "core/dns/dnsmsg.h"

#include <algorithm>

namespace stavel::core::dnsmsg {

namespace {

uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                               static_cast<uint8_t>(b[at + 1]));
}

uint32_t U32(std::string_view b, size_t at) {
  return (uint32_t{U16(b, at)} << 16) | U16(b, at + 2);
}

base::Error Malformed(const char* what) {
  return base::Error::New(std::string("malformed DNS message: ") + what);
}

// Reads the name at *pos into text (when not null) and moves *pos past it.
// A compression pointer must point before the name that holds it, so that
// following them always ends.
base::Error ReadName(std::string_view b, size_t* pos, std::string* text) {
  size_t at = *pos;
  size_t wire_len = 0;
  bool jumped = false;
  size_t limit = at;  // pointers must go below this
  if (text) text->clear();
  for (int hops = 0;; hops++) {
    if (at >= b.size()) return Malformed("name runs past the end");
    uint8_t len = static_cast<uint8_t>(b[at]);
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= b.size()) return Malformed("name runs past the end");
      size_t target = ((len & 0x3f) << 8) | static_cast<uint8_t>(b[at + 1]);
      if (target >= limit || hops > 127) return Malformed("bad compression pointer");
      if (!jumped) *pos = at + 2;
      jumped = true;
      limit = target;
      at = target;
      continue;
    }
    if (len & 0xc0) return Malformed("unknown label type");
    wire_len += len + 1;
    if (wire_len > 255) return Malformed("name too long");
    if (len == 0) {
      if (!jumped) *pos = at + 1;
      return {};
    }
    if (at + 1 + len > b.size()) return Malformed("name runs past the end");
    if (text) {
      if (!text->empty()) *text += '.';
      for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(b[at + 1 + i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        // Presentation form for the bytes that would change the name's
        // meaning as text.
        if (c <= 0x20 || c >= 0x7f || c == '.' || c == '\\') {
          char esc[5] = {'\\', static_cast<char>('0' + c / 100),
                         static_cast<char>('0' + c / 10 % 10), static_cast<char>('0' + c % 10), 0};
          *text += esc;
        } else {
          *text += static_cast<char>(c);
        }
      }
    }
    at += 1 + len;
  }
}

}  // namespace

base::Result<Message> Parse(std::string_view b) {
  if (b.size() < 12) return base::Unexpected(Malformed("shorter than its header"));
  Message m;
  m.id = U16(b, 0);
  m.flags = U16(b, 2);
  size_t qd = U16(b, 4);
  size_t counts[3] = {U16(b, 6), U16(b, 8), U16(b, 10)};
  size_t pos = 12;
  for (size_t i = 0; i < qd; i++) {
    Question q;
    if (auto e = ReadName(b, &pos, &q.name)) return base::Unexpected(e);
    if (pos + 4 > b.size()) return base::Unexpected(Malformed("question runs past the end"));
    q.type = U16(b, pos);
    q.klass = U16(b, pos + 2);
    pos += 4;
    m.questions.push_back(std::move(q));
  }
  m.questionsEnd = pos;
  for (int section = 1; section <= 3; section++) {
    for (size_t i = 0; i < counts[section - 1]; i++) {
      Record r;
      r.section = section;
      r.start = pos;
      if (auto e = ReadName(b, &pos, nullptr)) return base::Unexpected(e);
      if (pos + 10 > b.size()) return base::Unexpected(Malformed("record runs past the end"));
      r.type = U16(b, pos);
      r.klass = U16(b, pos + 2);
      r.ttlAt = pos + 4;
      r.ttl = U32(b, pos + 4);
      r.rdlength = U16(b, pos + 8);
      r.rdataAt = pos + 10;
      if (r.rdataAt + r.rdlength > b.size())
        return base::Unexpected(Malformed("record data runs past the end"));
      pos = r.end = r.rdataAt + r.rdlength;
      m.records.push_back(r);
    }
  }
  return m;
}

uint32_t SoaMinimum(std::string_view b, const Record& soa) {
  size_t pos = soa.rdataAt;
  size_t end = soa.rdataAt + soa.rdlength;
  if (ReadName(b, &pos, nullptr) || ReadName(b, &pos, nullptr) || pos + 20 != end) return 0;
  return U32(b, pos + 16);
}

size_t UdpLimit(std::string_view query) {
  auto m = Parse(query);
  if (!m) return kUdpClassicSize;
  for (const Record& r : m->records)
    if (r.section == 3 && r.type == kTypeOPT) return std::max<size_t>(kUdpClassicSize, r.klass);
  return kUdpClassicSize;
}

std::string FitUdp(std::string_view answer, size_t limit) {
  if (answer.size() <= limit) return std::string(answer);
  auto m = Parse(answer);
  if (!m) return std::string(answer);
  std::string_view opt;
  for (const Record& r : m->records)
    if (r.section == 3 && r.type == kTypeOPT) opt = answer.substr(r.start, r.end - r.start);
  if (m->questionsEnd + opt.size() > limit)  // questions that no client sends
    return Header(m->id, static_cast<uint16_t>(m->flags | kTC), 0, 0, 0, 0);
  std::string out(answer.substr(0, m->questionsEnd));
  uint16_t counts[3] = {0, 0, 0};
  bool cut = false;
  for (const Record& r : m->records) {
    if (r.type == kTypeOPT) continue;
    if (out.size() + (r.end - r.start) + opt.size() > limit) {
      cut = r.section <= 2;
      break;
    }
    out.append(answer, r.start, r.end - r.start);
    counts[r.section - 1]++;
  }
  if (!opt.empty() && out.size() + opt.size() <= limit) {
    out += opt;
    counts[2]++;
  }
  uint16_t flags = static_cast<uint16_t>(m->flags | (cut ? kTC : 0));
  std::string h = Header(m->id, flags, static_cast<uint16_t>(m->questions.size()), counts[0],
                         counts[1], counts[2]);
  out.replace(0, 12, h);
  // A name that points into the header (no server writes one, the reader
  // takes it) reads otherwise once the counts changed, and what is kept
  // may no longer read at all: then the header alone, with TC, so that the
  // client asks over TCP.
  if (!Parse(out)) return Header(m->id, static_cast<uint16_t>(m->flags | kTC), 0, 0, 0, 0);
  return out;
}

std::string Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns,
                   uint16_t ar) {
  std::string h(12, '\0');
  uint16_t v[6] = {id, flags, qd, an, ns, ar};
  for (int i = 0; i < 6; i++) {
    h[2 * i] = static_cast<char>(v[i] >> 8);
    h[2 * i + 1] = static_cast<char>(v[i] & 0xff);
  }
  return h;
}

}  // namespace stavel::core::dnsmsg
