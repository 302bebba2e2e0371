// The response writer: the one HTTP response of one request, written to the
// client connection as a head built in memory and sent at once, then the body
// as raw bytes, as chunks, or through a body coder (gzip), then Finish, which
// ends the body and checks the declared length.
//
// Calling order: construct, set the configured fields, exactly one WriteHead
// (directly or through SendResponse), any number of Write, one Finish. The
// connection and the request must outlive the response.
#pragma once

#include "srv_http.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using THeadLines = std::vector<std::string>;  // each "Name: value"

// Compresses one body piece by piece (the gzip writer implements it).
class TBodyCoder {
 public:
  virtual ~TBodyCoder() = default;
  // Appends the bytes produced for the piece to out; false on a coder error.
  // With flush, everything given so far is produced at once.
  virtual bool Compress(const char* data, size_t count, bool flush, std::string& out) = 0;
  // Appends the rest of the stream and its trailer; false on a coder error.
  virtual bool FinishMember(std::string& out) = 0;
};

// Makes the coder for one body at the given level, nullptr when it cannot.
using TBodyCoderFactory = std::function<std::unique_ptr<TBodyCoder>(int level)>;

// The gzip writer as a body coder; nullptr when zlib refuses the level.
std::unique_ptr<TBodyCoder> MakeGzipCoder(int level);

class TResponse {
 public:
  // request may be null (an answer to an unreadable request, the busy answer).
  TResponse(TConn& conn, const TRequest* request, int32_t write_timeout_ms);
  TResponse(const TResponse&) = delete;
  TResponse& operator=(const TResponse&) = delete;

  // length -1: none declared. True at once when the head was already sent.
  bool WriteHead(int status, const THeadLines& lines = {}, int64_t length = -1);
  // WriteHead, then Write of the first body piece: one write on the
  // connection when the piece goes out as it is.
  bool WriteHeadAndBody(int status, const THeadLines& lines, int64_t length, std::string_view first);
  // WriteHead, but the head is kept back and leaves with the next bytes
  // written; the caller must follow with Write, FlushHeld or Finish.
  bool HoldHead(int status, const THeadLines& lines, int64_t length);
  // Write, but the bytes are kept back (with a held head) until the next
  // Write, FlushHeld or Finish, or until 64 KiB are held.
  bool WriteHeld(std::string_view data);
  // Sends what HoldHead and WriteHeld kept back, if anything.
  bool FlushHeld();
  bool Write(const char* data, int64_t count);
  // Bytes [offset, offset + count) of a regular file as the next body bytes.
  // A large body that goes out as it is (no coder, no chunks, plain TCP) is
  // handed to the kernel; any other is read and written in 64 KiB pieces.
  // A file that ends early leaves the body short, for Finish to find.
  bool WriteFile(int fd, int64_t offset, int64_t count);
  bool WriteText(std::string_view text);
  bool Finish();
  // Content-Type first, then the lines; head, body and Finish in one call.
  bool SendResponse(int status, const std::string& content_type, std::string_view body, const THeadLines& lines = {});
  bool ShouldGzip(int status, const THeadLines& lines, int64_t length) const;

  TConn& Conn;
  const TRequest* Request;
  int32_t WriteTimeoutMs;
  bool Chunked = false;
  bool IsHead = false;
  bool NoBody = false;
  bool Failed = false;
  int64_t BodyLength = -1;
  int64_t BytesSent = 0;  // body bytes after compression, without chunk framing
  bool Gzip = false;
  bool GzipFlush = false;
  bool GzipFinished = false;
  std::unique_ptr<TBodyCoder> Gz;
  // The gzip writer by default; without a factory no body is compressed.
  TBodyCoderFactory MakeGzip = MakeGzipCoder;
  bool GzipEnabled = false;
  int32_t GzipMinBytes = 1024;
  int32_t GzipLevel = 6;
  bool HeadSent = false;
  int Status = 0;
  std::string ServerName = "vlmserver";
  THeadLines ExtraHeaders;
  bool KeepAlive = false;

 private:
  bool BuildAndSendHead(int status, const THeadLines& lines, int64_t length, bool hold);
  bool WriteSome(const char* data, int64_t count, bool hold);
  bool WriteRaw(const char* data, size_t count, bool hold);
  // What is held, the piece with its chunk framing and the last chunk, in one
  // write; with hold the framed piece joins what is held instead.
  bool SendFramed(std::string_view data, bool last_chunk, bool hold);
  bool WriteGzipped(const char* data, size_t count, bool hold);
  bool WriteFilePieces(int fd, int64_t offset, int64_t count);
  bool Fail();

  bool finished_ = false;
  std::string held_;  // head and body bytes kept back, leave with the next write
  std::string gz_out_;
};

bool IsCompressibleType(std::string_view content_type);
