// Run-time binding of GTK 3, GDK, GObject and GLib for vldialog. Nothing links
// these libraries: LoadGtk opens them by file name and fills the entry-point
// table that every window routine calls through (Gtk().gtk_window_new(...)).
// The GTK headers lend their types only; their type-cast macros (GTK_WINDOW
// and the like) call into GObject and must not be used: cast with
// reinterpret_cast instead.
#pragma once

#include <glib-unix.h>
#include <gtk/gtk.h>

// clang-format off
// Binding order decides which missing item is reported first.
#define VLD_GTK_ENTRY_POINTS(X)                   \
  X(gtk_init)                                     \
  X(gtk_main)                                     \
  X(gtk_main_quit)                                \
  X(gtk_window_new)                               \
  X(gtk_window_set_title)                         \
  X(gtk_window_set_default_size)                  \
  X(gtk_window_set_position)                      \
  X(gtk_window_set_icon_name)                     \
  X(gtk_window_set_icon_from_file)                \
  X(gtk_window_set_keep_above)                    \
  X(gtk_container_add)                            \
  X(gtk_container_set_border_width)               \
  X(gtk_widget_show_all)                          \
  X(gtk_widget_show)                              \
  X(gtk_widget_hide)                              \
  X(gtk_widget_set_visible)                       \
  X(gtk_widget_set_sensitive)                     \
  X(gtk_widget_set_halign)                        \
  X(gtk_widget_set_hexpand)                       \
  X(gtk_widget_set_vexpand)                       \
  X(gtk_widget_set_margin_top)                    \
  X(gtk_widget_set_margin_bottom)                 \
  X(gtk_widget_set_margin_start)                  \
  X(gtk_widget_set_size_request)                  \
  X(gtk_widget_grab_focus)                        \
  X(gtk_widget_get_style_context)                 \
  X(gtk_style_context_add_class)                  \
  X(gtk_style_context_add_provider_for_screen)    \
  X(gtk_css_provider_new)                         \
  X(gtk_css_provider_load_from_data)              \
  X(gtk_css_provider_load_from_resource)          \
  X(gtk_style_context_remove_provider_for_screen) \
  X(gtk_box_new)                                  \
  X(gtk_box_pack_start)                           \
  X(gtk_box_pack_end)                             \
  X(gtk_label_new)                                \
  X(gtk_label_set_markup)                         \
  X(gtk_label_set_text)                           \
  X(gtk_label_set_line_wrap)                      \
  X(gtk_label_set_xalign)                         \
  X(gtk_label_set_selectable)                     \
  X(gtk_entry_new)                                \
  X(gtk_entry_set_text)                           \
  X(gtk_entry_get_text)                           \
  X(gtk_entry_set_visibility)                     \
  X(gtk_entry_set_placeholder_text)               \
  X(gtk_entry_set_activates_default)              \
  X(gtk_entry_set_icon_from_icon_name)            \
  X(gtk_entry_get_visibility)                     \
  X(gtk_check_button_new_with_label)              \
  X(gtk_radio_button_new_with_label_from_widget)  \
  X(gtk_toggle_button_set_active)                 \
  X(gtk_toggle_button_get_active)                 \
  X(gtk_combo_box_text_new)                       \
  X(gtk_combo_box_text_append)                    \
  X(gtk_combo_box_set_active_id)                  \
  X(gtk_combo_box_get_active_id)                  \
  X(gtk_button_new_with_label)                    \
  X(gtk_button_set_label)                         \
  X(gtk_stack_new)                                \
  X(gtk_stack_add_named)                          \
  X(gtk_stack_set_visible_child_name)             \
  X(gtk_stack_set_transition_type)                \
  X(gtk_progress_bar_new)                         \
  X(gtk_progress_bar_set_fraction)                \
  X(gtk_progress_bar_set_text)                    \
  X(gtk_progress_bar_set_show_text)               \
  X(gtk_progress_bar_pulse)                       \
  X(gtk_text_view_new)                            \
  X(gtk_text_view_get_buffer)                     \
  X(gtk_text_view_set_editable)                   \
  X(gtk_text_view_set_monospace)                  \
  X(gtk_text_view_set_cursor_visible)             \
  X(gtk_text_view_set_wrap_mode)                  \
  X(gtk_text_view_scroll_mark_onscreen)           \
  X(gtk_text_buffer_insert_at_cursor)             \
  X(gtk_text_buffer_get_end_iter)                 \
  X(gtk_text_buffer_place_cursor)                 \
  X(gtk_text_buffer_get_insert)                   \
  X(gtk_text_buffer_get_line_count)               \
  X(gtk_text_buffer_get_start_iter)               \
  X(gtk_text_buffer_get_iter_at_line)             \
  X(gtk_text_buffer_delete)                       \
  X(gtk_scrolled_window_new)                      \
  X(gtk_scrolled_window_set_policy)               \
  X(gtk_file_chooser_button_new)                  \
  X(gtk_file_chooser_set_filename)                \
  X(gtk_file_chooser_get_filename)                \
  X(gtk_separator_new)                            \
  X(gtk_image_new_from_file)                      \
  X(gtk_image_new_from_icon_name)                 \
  X(gtk_settings_get_default)                     \
  X(gtk_settings_set_long_property)               \
  X(gtk_settings_set_string_property)             \
  X(gtk_init_check)

#define VLD_GDK_ENTRY_POINTS(X) X(gdk_screen_get_default)
#define VLD_GOBJECT_ENTRY_POINTS(X) X(g_signal_connect_data) X(g_object_get)
#define VLD_GLIB_ENTRY_POINTS(X) X(g_timeout_add) X(g_free) X(g_set_prgname) X(g_unix_fd_add_full)
// clang-format on

struct TGtkApi {
#define VLD_ENTRY_MEMBER(name) decltype(&::name) name = nullptr;
  VLD_GTK_ENTRY_POINTS(VLD_ENTRY_MEMBER)
  VLD_GDK_ENTRY_POINTS(VLD_ENTRY_MEMBER)
  VLD_GOBJECT_ENTRY_POINTS(VLD_ENTRY_MEMBER)
  VLD_GLIB_ENTRY_POINTS(VLD_ENTRY_MEMBER)
#undef VLD_ENTRY_MEMBER
};

// The table; every member is set once LoadGtk has returned true.
const TGtkApi& Gtk();

// Opens one library (lazy binding). On failure writes, unless quiet,
// "vldialog: cannot load NAME (GTK 3 runtime missing)"; the handle is null.
void* OpenLibrary(const char* name, bool quiet);

// Opens libgtk-3, libgdk-3, libgobject-2.0 and libglib-2.0 in this order and
// binds their entry points; false at the first library that does not open.
// A missing entry point ends the program with exit code 3, even when quiet.
bool LoadGtk(bool quiet);

// Connects a signal handler; the casts every caller would need live here.
template <class TFn>
void ConnectSignal(void* instance, const char* signal, TFn handler, void* data = nullptr) {
  Gtk().g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr,
                              static_cast<GConnectFlags>(0));
}
