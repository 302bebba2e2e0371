#include "tools/vlm_fs_request.hpp"

#include "common/json_file.hpp"
#include "common/unique_fd.hpp"
#include "tools/vlm_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr char kDataKey[] = "data_b64";
// A smaller file is read in one piece and parsed from memory.
constexpr size_t kMaxSmallFile = size_t{1} << 20;
// Bytes of the file read at a time: small enough that the buffer is reused
// memory and stays in the cache (fresh pages cost more than the copying).
constexpr size_t kPiece = size_t{1} << 16;

bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// The escapes that stand for one byte; \u and anything else is not simple.
bool IsSimpleEscape(int c) { return c > 0 && std::strchr("\"\\/bfnrt", c) != nullptr; }

// The length of the leading part of `text` that a JSON string holds as it
// is: printable ASCII other than '"', '\' and DEL.
size_t PlainJsonPrefix(std::string_view text) {
  // 16 bytes at a time (the compiler's vector extension, which becomes the
  // machine's vector instructions) while none of them needs escaping.
  using TBytes = unsigned char __attribute__((vector_size(16)));
  using TWords = uint64_t __attribute__((vector_size(16)));
  const char* p = text.data();
  size_t i = 0;
  for (; i + sizeof(TBytes) <= text.size(); i += sizeof(TBytes)) {
    TBytes v;
    std::memcpy(&v, p + i, sizeof v);
    const auto special = (v < 0x20) | (v >= 0x7F) | (v == '"') | (v == '\\');
    TWords words;
    std::memcpy(&words, &special, sizeof words);
    if ((words[0] | words[1]) != 0) break;
  }
  while (i < text.size() && IsPlain(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

char Unescaped(char c) {
  switch (c) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return c;  // '"', '\\' and '/' stand for themselves
  }
}

// Undoes the escapes of a string body made of plain bytes and simple escapes,
// in place; returns the new length. A backslash ending the piece is left out
// and `cut` set, for the caller to put before the next piece.
size_t UnescapeInPlace(char* text, size_t size, bool& cut) {
  cut = false;
  size_t in = 0, out = 0;
  while (in < size) {
    const size_t run = PlainJsonPrefix(std::string_view(text + in, size - in));
    std::memmove(text + out, text + in, run);
    in += run;
    out += run;
    if (in == size) break;
    if (in + 1 == size) {
      cut = true;
      break;
    }
    text[out++] = Unescaped(text[in + 1]);
    in += 2;
  }
  return out;
}

bool ReadAt(int fd, char* buffer, size_t size, uint64_t at, size_t& got) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, size, static_cast<off_t>(at));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  got = static_cast<size_t>(n);
  return true;
}

// The bytes [from, to) of the file, appended to `out`; false when the file
// does not hold them any more.
bool AppendRange(int fd, uint64_t from, uint64_t to, std::string& out) {
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(to - from));
  for (size_t done = 0; from + done < to;) {
    size_t got = 0;
    if (!ReadAt(fd, out.data() + start + done, static_cast<size_t>(to - from) - done, from + done, got) || got == 0) {
      return false;
    }
    done += got;
  }
  return true;
}

// The file from its start, a piece at a time.
class TPieceReader {
 public:
  explicit TPieceReader(int fd) : fd_(fd), buffer_(kPiece, '\0') {}

  // The unread bytes of the current piece, the next piece once it is used
  // up; empty at the end of the file or on a read failure.
  std::string_view Window() {
    if (at_ == size_ && !done_) {
      base_ += size_;
      at_ = size_ = 0;
      failed_ = !ReadAt(fd_, buffer_.data(), buffer_.size(), base_, size_);
      done_ = failed_ || size_ == 0;
    }
    return std::string_view(buffer_.data() + at_, size_ - at_);
  }
  int Peek() {
    const std::string_view window = Window();
    return window.empty() ? -1 : static_cast<unsigned char>(window[0]);
  }
  void Advance(size_t n) { at_ += n; }
  uint64_t Offset() const { return base_ + at_; }
  bool Failed() const { return failed_; }

 private:
  int fd_;
  std::string buffer_;
  uint64_t base_ = 0;
  size_t at_ = 0, size_ = 0;
  bool done_ = false, failed_ = false;
};

struct TStringScan {
  bool escapes = false;  // a backslash occurs
  bool simple = true;    // only plain bytes and one-byte escapes
};

// Walks the top level of a JSON object just far enough to find the body of
// one member's string. It only has to tell where tokens lie: the parser
// checks the rest, and anything unexpected ends the walk.
class TTopLevelScan {
 public:
  explicit TTopLevelScan(TPieceReader& in) : in_(in) {}

  // True when the text is an object whose member "data_b64" occurs once at
  // its top level, holding a simple string; [begin, end) is its body and
  // `size` the length of the whole text.
  bool FindData(uint64_t& begin, uint64_t& end, bool& escapes, uint64_t& size) {
    if (!Expect('{') || At('}')) return false;
    int found = 0;
    for (;;) {
      TStringScan key;
      std::string name;
      if (!At('"') || !String(key, &name) || key.escapes || !Expect(':')) return false;
      if (name == kDataKey) {
        TStringScan body;
        begin = in_.Offset() + 1;
        if (++found > 1 || !At('"') || !String(body) || !body.simple) return false;
        end = in_.Offset() - 1;
        escapes = body.escapes;
      } else if (!Value()) {
        return false;
      }
      Blanks();
      if (!At(',')) break;
      in_.Advance(1);
      Blanks();
    }
    if (!At('}') || found != 1) return false;
    while (!in_.Window().empty()) in_.Advance(in_.Window().size());
    size = in_.Offset();
    return !in_.Failed();
  }

 private:
  bool At(char c) { return in_.Peek() == static_cast<unsigned char>(c); }
  void Blanks() {
    for (int c = in_.Peek(); c == ' ' || c == '\t' || c == '\r' || c == '\n'; c = in_.Peek()) in_.Advance(1);
  }
  bool Expect(char c) {
    Blanks();
    if (!At(c)) return false;
    in_.Advance(1);
    Blanks();
    return true;
  }

  // From the opening quote to past the closing one; the first bytes of the
  // body go to `head` (enough to tell a member name).
  bool String(TStringScan& scan, std::string* head = nullptr) {
    constexpr size_t kHead = sizeof kDataKey;
    in_.Advance(1);
    for (;;) {
      const std::string_view window = in_.Window();
      if (window.empty()) return false;
      const size_t run = PlainJsonPrefix(window);
      if (head && head->size() < kHead) head->append(window.substr(0, std::min(run, kHead - head->size())));
      in_.Advance(run);
      if (run == window.size()) continue;
      const unsigned char c = static_cast<unsigned char>(window[run]);
      in_.Advance(1);
      if (c == '"') return true;
      if (c < 0x20) return false;  // not JSON: the parser says why
      if (c == '\\') {
        const int escaped = in_.Peek();
        if (escaped < 0) return false;
        scan.escapes = true;
        scan.simple = scan.simple && IsSimpleEscape(escaped);
        in_.Advance(1);
      } else {
        scan.simple = false;
        if (head) head->push_back(static_cast<char>(c));
      }
    }
  }

  // Any value, nested ones by counting brackets outside strings.
  bool Value() {
    TStringScan ignored;
    size_t depth = 0;
    for (int c = in_.Peek(); c >= 0; c = in_.Peek()) {
      if (c == '"') {
        if (!String(ignored)) return false;
        if (depth == 0) return true;
        continue;
      }
      if (depth == 0 && (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
        return true;
      }
      in_.Advance(1);
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  }

  TPieceReader& in_;
};

// The body of the data string, read from the request file when the write
// asks for it.
class TFileData : public TWriteData {
 public:
  TFileData(UniqueFd fd, uint64_t begin, uint64_t end, bool escapes)
      : fd_(std::move(fd)), begin_(begin), end_(end), escapes_(escapes) {}

  size_t SizeBound() const override { return static_cast<size_t>(end_ - begin_); }

  bool EachPiece(const std::function<bool(std::string_view)>& take) const override {
    std::string buffer(kPiece, '\0');
    bool cut = false;
    for (uint64_t at = begin_; at < end_;) {
      const size_t kept = cut ? 1 : 0;  // the backslash that ended the last piece
      size_t got = 0;
      if (!ReadAt(fd_.Get(), buffer.data() + kept, static_cast<size_t>(std::min<uint64_t>(kPiece - kept, end_ - at)),
                  at, got)) {
        return false;
      }
      if (got == 0) {
        errno = EIO;  // the file has become shorter since it was walked
        return false;
      }
      at += got;
      const size_t size = escapes_ ? UnescapeInPlace(buffer.data(), kept + got, cut) : got;
      if (!take(std::string_view(buffer.data(), size))) return false;
      if (cut) buffer[0] = '\\';
    }
    return true;
  }

 private:
  UniqueFd fd_;
  uint64_t begin_, end_;
  bool escapes_;
};

// The request of a large file whose data string is left in the file; false
// when the file is not of that shape or the rest is not JSON.
bool ReadLeavingData(UniqueFd& fd, TFsRequestFile& out) {
  TPieceReader reader(fd.Get());
  uint64_t begin = 0, end = 0, size = 0;
  bool escapes = false;
  if (!TTopLevelScan(reader).FindData(begin, end, escapes, size)) return false;
  std::string rest;
  if (!AppendRange(fd.Get(), 0, begin, rest) || !AppendRange(fd.Get(), end, size, rest)) return false;
  Json request = Json::parse(rest, nullptr, false);
  if (request.is_discarded()) return false;
  const Json* slot = JsonMember(request, kDataKey);
  if (!slot || !slot->is_string() || !slot->get_ref<const std::string&>().empty()) return false;
  out.request = std::move(request);
  out.data = std::make_unique<TFileData>(std::move(fd), begin, end, escapes);
  return true;
}

}  // namespace

TFsRequestFile ReadFsRequestFile(const std::string& path) {
  TFsRequestFile out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (fd.Valid() && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    if (static_cast<uint64_t>(st.st_size) <= kMaxSmallFile && TryReadFileText(path, text, kMaxSmallFile)) {
      out.request = Json::parse(text);
      return out;
    }
    if (ReadLeavingData(fd, out)) return out;
  }
  out.request = ParseJsonFile(path);
  return out;
}

void PrintFsReply(const Json& reply, std::ostream& out) {
  const Json* data = JsonMember(reply, kDataKey);
  const std::string* body = data && data->is_string() ? &data->get_ref<const std::string&>() : nullptr;
  if (!body || PlainJsonPrefix(*body) != body->size()) {
    out << WriteJson(reply) << '\n';
    return;
  }
  // Member by member as WriteJson writes an object, the data string as it is.
  std::string text = "{";
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (it != reply.begin()) text += ',';
    text += WriteJsonString(it.key());
    text += ':';
    if (&it.value() != data) {
      text += WriteJson(it.value());
      continue;
    }
    text += '"';
    out << text;
    out.write(body->data(), static_cast<std::streamsize>(body->size()));
    text.assign(1, '"');
  }
  text += "}\n";
  out << text;
}
