// The progress window of vldialog: a script's output arrives on standard
// input, each line goes to a log view, phase lines move the bar, error
// markers make the run fail. Called by the main body for --progress once GTK
// is initialised. The feed routines above RunProgress are pure (no GTK) so
// they can be checked on their own.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// "59s" below a minute, else "1m 00s", "2m 05s".
std::string FormatDuration(int64_t seconds);

// Drops every byte from ESC up to and including the next ASCII letter, and
// every carriage return.
std::string StripAnsi(std::string_view line);

// Splits a byte stream at line feeds. A line longer than the limit is cut
// there (at a UTF-8 character start) and the rest up to its line feed is
// dropped, so a line without an end never grows without bound.
class TLineSplitter {
 public:
  using TOnLine = std::function<void(const std::string&)>;
  explicit TLineSplitter(size_t max_line) : max_line_(max_line) {}
  void Feed(std::string_view bytes, const TOnLine& on_line);
  // End of input: the piece after the last line feed, when there is one.
  void Finish(const TOnLine& on_line);

 private:
  void Add(std::string_view piece);
  size_t max_line_;
  std::string pending_;
  bool cut_ = false;  // the current line has reached the limit
};

// What one line of the feed means.
struct TFeedLine {
  bool Ignored = false;  // blank once cleaned: no effect at all
  std::string Cleaned;   // for the log, untrimmed
  bool Error = false;
  bool Phase = false;
  std::string PhaseText;  // label of a phase line, plain text
};
TFeedLine ReadFeedLine(std::string_view line, std::string_view phase_marker);

// The bar while phases run: "3 / 4" and 0.75 (at most 1.0).
std::string PhaseCountText(int32_t phases, int32_t total);
double PhaseFraction(int32_t phases, int32_t total);
// The once-a-second bar text: spinner, counts, phase time and, after 20
// quiet seconds, the quiet note.
std::string ProgressStatusText(int32_t ticks, int32_t phases, int32_t total, int64_t phase_seconds,
                               int64_t quiet_seconds);

void RunProgress();
void AppendLog(const std::string& text);
void HandleProgressLine(const std::string& line);
gboolean OnProgressTick(gpointer data);
gboolean OnProgressDelete(GtkWidget* window, GdkEvent* event, gpointer data);
