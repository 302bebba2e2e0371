/*
 * Asks an X server which windows its window manager lists, whether such a manager runs, and what
 * colour a pixel has. Each public function opens its own TXConnection, whose single deadline
 * covers all the requests made on it. A request yields a sequence number that Await later trades
 * for the reply, so ManagedWindows can have many under way at once. Property values come back as
 * bytes, which Words cuts into 32-bit numbers.
 */
#include "support/x_client.hpp"

#include "common/clock.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vt {

namespace {

class TXConnection {
 public:
  TXConnection(const std::string& display, int timeout_ms)
      : c_(xcb_connect(display.c_str(), nullptr)), deadline_(MonotonicMs() + timeout_ms) {}
  // xcb_connect returns an object even when it fails, and that one must be disconnected too.
  ~TXConnection() { xcb_disconnect(c_); }
  TXConnection(const TXConnection&) = delete;
  TXConnection& operator=(const TXConnection&) = delete;

  // Broken, or out of time: no further answer counts.
  bool Failed() const { return xcb_connection_has_error(c_) != 0 || MonotonicMs() >= deadline_; }
  xcb_connection_t* Get() const { return c_; }
  // The root of the first screen. A broken connection has no setup data to read, so Failed() has
  // to be checked before this.
  xcb_window_t Root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

  // The reply to one request; null on an X error (a window gone), a broken
  // connection or the deadline, which Failed() then tells apart.
  template <class TReply>
  std::unique_ptr<TReply, decltype(&std::free)> Await(unsigned int sequence) {
    std::unique_ptr<TReply, decltype(&std::free)> out(nullptr, &std::free);
    // xcb only buffers requests; without the flush, the poll below could wait for the answer to a
    // request never sent.
    xcb_flush(c_);
    for (;;) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      // Nonzero means the request is settled, by a reply or by an error; after an error `reply`
      // stays null. Zero means not yet, as when the socket woke for a different answer.
      if (xcb_poll_for_reply(c_, sequence, &reply, &error)) {
        std::free(error);
        out.reset(static_cast<TReply*>(reply));
        return out;
      }
      // Checked after the look for a reply, so an answer already here is returned even past the
      // deadline.
      const int64_t left = deadline_ - MonotonicMs();
      if (xcb_connection_has_error(c_) || left <= 0) return out;
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  // XCB_ATOM_NONE when the server has no such atom yet (or did not answer).
  xcb_atom_t Atom(const char* name) {
    // The 1 asks for an existing atom only, so that probing does not create the name on the
    // server.
    auto r =
        Await<xcb_intern_atom_reply_t>(xcb_intern_atom(c_, 1, static_cast<uint16_t>(std::strlen(name)), name).sequence);
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // Sends the question without waiting; the result is for Property. The length limit counts 4-byte
  // units, so 1 << 16 allows 262144 bytes, and a longer value is cut there.
  unsigned int AskProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    return xcb_get_property(c_, 0, window, property, type, 0, 1 << 16).sequence;
  }
  // The value's bytes; nullopt on an error or no answer, empty when unset.
  std::optional<std::string> Property(unsigned int sequence) {
    auto r = Await<xcb_get_property_reply_t>(sequence);
    if (!r) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       static_cast<size_t>(xcb_get_property_value_length(r.get())));
  }

 private:
  xcb_connection_t* c_;
  int64_t deadline_;
};

// Copied with memcpy because the bytes need not be aligned for uint32_t. An incomplete last word
// is dropped: 10 bytes give 2 words.
std::vector<uint32_t> Words(const std::string& bytes) {
  std::vector<uint32_t> words(bytes.size() / 4);
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// Padded to eight digits: 0x1c00007 becomes "0x01c00007", a form WindowPixel can parse.
std::string WindowId(uint32_t window) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", window);
  return text;
}

}  // namespace

std::optional<std::vector<TXWindow>> ManagedWindows(const std::string& display, int timeout_ms) {
  TXConnection x(display, timeout_ms);
  if (x.Failed()) return std::nullopt;
  const xcb_atom_t client_list = x.Atom("_NET_CLIENT_LIST"), wm_pid = x.Atom("_NET_WM_PID"),
                   net_name = x.Atom("_NET_WM_NAME");
  if (x.Failed()) return std::nullopt;
  std::vector<TXWindow> windows;
  if (client_list == XCB_ATOM_NONE) return windows;  // no window manager has listed any yet
  const std::optional<std::string> list = x.Property(x.AskProperty(x.Root(), client_list, XCB_ATOM_WINDOW));
  // On a live connection a refused request counts as an empty list; nullopt is kept for a broken
  // connection or the deadline.
  if (!list) return x.Failed() ? std::nullopt : std::optional<std::vector<TXWindow>>(windows);
  struct TAsked {
    uint32_t window;
    unsigned int pid, net_name, wm_name;
  };
  // All questions are queued before the first answer is awaited, which saves a round trip to the
  // server for each property of each window.
  std::vector<TAsked> asked;
  for (const uint32_t w : Words(*list))
    asked.push_back({w, x.AskProperty(w, wm_pid, XCB_ATOM_CARDINAL),
                     x.AskProperty(w, net_name, XCB_GET_PROPERTY_TYPE_ANY),
                     x.AskProperty(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY)});
  for (const TAsked& a : asked) {
    const std::optional<std::string> pid = x.Property(a.pid), title = x.Property(a.net_name),
                                     old_title = x.Property(a.wm_name);
    if (x.Failed()) return std::nullopt;
    if (!pid || !title || !old_title) continue;  // gone meanwhile
    TXWindow window;
    window.id = WindowId(a.window);
    const std::vector<uint32_t> pids = Words(*pid);
    // A window without this property gives an empty value, not a null one, so it stays in the list
    // with the default pid.
    if (!pids.empty()) window.pid = static_cast<int>(pids[0]);
    // The older WM_NAME serves as title when _NET_WM_NAME is unset or empty.
    window.title = title->empty() ? *old_title : *title;
    windows.push_back(std::move(window));
  }
  return windows;
}

// The property on the root names a child window, and that window must name itself in the same
// property. A value left on the root by a manager that has ended fails the second step, since its
// window is gone or does not carry the property.
bool WindowManagerRuns(const std::string& display, int timeout_ms) {
  TXConnection x(display, timeout_ms);
  if (x.Failed()) return false;
  const xcb_atom_t check = x.Atom("_NET_SUPPORTING_WM_CHECK");
  if (check == XCB_ATOM_NONE) return false;
  const std::optional<std::string> on_root = x.Property(x.AskProperty(x.Root(), check, XCB_ATOM_WINDOW));
  // An error, no answer and an unset property all become zero words here, and so count as no
  // manager.
  const std::vector<uint32_t> child = Words(on_root.value_or(""));
  if (child.empty()) return false;
  const std::optional<std::string> on_child = x.Property(x.AskProperty(child[0], check, XCB_ATOM_WINDOW));
  const std::vector<uint32_t> self = Words(on_child.value_or(""));
  return !self.empty() && self[0] == child[0];
}

std::optional<uint32_t> WindowPixel(const std::string& display, const std::string& window, int x, int y,
                                    int timeout_ms) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(window.c_str(), &end, 0);
  // Base 0 takes both "0x01c00007" and decimal, and the whole text must be used up. Coordinates
  // end at 0x7fff (32767) because the request carries them as signed 16-bit numbers.
  if (window.empty() || *end != '\0' || x < 0 || y < 0 || x > 0x7fff || y > 0x7fff) return std::nullopt;
  TXConnection x11(display, timeout_ms);
  if (x11.Failed()) return std::nullopt;
  const auto w = static_cast<xcb_window_t>(id);
  auto attrs = x11.Await<xcb_get_window_attributes_reply_t>(xcb_get_window_attributes(x11.Get(), w).sequence);
  if (!attrs) return std::nullopt;
  // The channel masks of the window's visual turn its pixel value into RGB.
  const xcb_visualtype_t* visual = nullptr;
  // The window's visual can belong to a depth other than the root's, so the search covers the
  // depths of the first screen.
  for (auto d = xcb_screen_allowed_depths_iterator(xcb_setup_roots_iterator(xcb_get_setup(x11.Get())).data);
       d.rem && !visual; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == attrs->visual) {
        visual = v.data;
        break;
      }
    }
  }
  // Only in a TrueColor visual do the masks alone give the colour; a DirectColor pixel, for one,
  // holds colormap indexes.
  if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR) return std::nullopt;
  const xcb_get_image_cookie_t asked = xcb_get_image(x11.Get(), XCB_IMAGE_FORMAT_Z_PIXMAP, w, static_cast<int16_t>(x),
                                                     static_cast<int16_t>(y), 1, 1, ~0u);
  auto image = x11.Await<xcb_get_image_reply_t>(asked.sequence);
  if (!image) return std::nullopt;
  // One pixel of a 24- or 32-bit visual is one 32-bit unit in the server's
  // byte order, which is this machine's (a local display).
  if (xcb_get_image_data_length(image.get()) < 4) return std::nullopt;
  uint32_t value = 0;
  std::memcpy(&value, xcb_get_image_data(image.get()), 4);
  // Scales a channel of any width to 0..255. With mask 0xf800 the shift is 11 and top is 31, so a
  // field of 31 gives 31 * 255 / 31 = 255 and one of 16 gives 131.
  const auto channel = [value](uint32_t mask) -> uint32_t {
    if (mask == 0) return 0;
    const int shift = __builtin_ctz(mask);
    const uint32_t top = mask >> shift;
    return ((value & mask) >> shift) * 255 / top;
  };
  // Packed as 0xRRGGBB whatever the visual's own order: channels 0x33, 0x66 and 0x99 give
  // 0x336699.
  return channel(visual->red_mask) << 16 | channel(visual->green_mask) << 8 | channel(visual->blue_mask);
}

}  // namespace vt
