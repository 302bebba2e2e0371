// Run-time binding of GTK 3, GLib, GObject, WebKitGTK 4.1 and JavaScriptCore
// for velmora_shell. Nothing links these libraries: BindShellLibraries and
// BindDesktopSymbols open them by file name and fill the entry-point table
// that every shell unit calls through (Api().gtk_window_new(...)). The headers
// lend their types only; their type-cast macros (GTK_WINDOW and the like)
// call into GObject and must not be used: cast with reinterpret_cast.
//
// Called once by ShellMain before any window exists; a missing library or
// mandatory entry point ends the program with exit code 3.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

// The GTK library's file name, for the units that bind further GTK calls.
inline constexpr const char* kGtk = "libgtk-3.so.0";

// The text of a string GTK or WebKit hands over, which may be null.
inline std::string ViewText(const char* raw) { return raw ? raw : ""; }

// clang-format off
// Rows in binding order: the library's index in kShellLibraries, then names.
#define VLS_GTK_START(X)            \
  X(gtk_init)                       \
  X(gtk_window_new)                 \
  X(gtk_window_set_title)           \
  X(gtk_window_set_default_size)    \
  X(gtk_window_maximize)            \
  X(gtk_window_fullscreen)          \
  X(gtk_window_unfullscreen)        \
  X(gtk_window_set_icon_from_file)  \
  X(gtk_container_add)              \
  X(gtk_widget_show_all)            \
  X(gtk_widget_grab_focus)          \
  X(gtk_main)                       \
  X(gtk_main_quit)                  \
  X(gtk_settings_get_default)       \
  X(gtk_settings_set_long_property)
#define VLS_GLIB_START(X) X(g_set_prgname) X(g_timeout_add)
#define VLS_GOBJECT_START(X) X(g_signal_connect_data)
#define VLS_WEBKIT_VIEW(X)                                         \
  X(webkit_web_view_new)                                           \
  X(webkit_web_view_load_uri)                                      \
  X(webkit_web_view_reload)                                        \
  X(webkit_web_view_go_back)                                       \
  X(webkit_web_view_go_forward)                                    \
  X(webkit_web_view_get_uri)                                       \
  X(webkit_web_view_stop_loading)                                  \
  X(webkit_web_view_reload_bypass_cache)                           \
  X(webkit_web_view_get_title)                                     \
  X(webkit_web_view_get_settings)                                  \
  X(webkit_web_view_run_javascript)                                \
  X(webkit_settings_set_user_agent_with_application_details)       \
  X(webkit_settings_set_enable_developer_extras)                   \
  X(webkit_settings_set_javascript_can_open_windows_automatically) \
  X(webkit_settings_set_enable_media_stream)                       \
  X(webkit_settings_set_hardware_acceleration_policy)              \
  X(webkit_policy_decision_ignore)                                 \
  X(webkit_navigation_policy_decision_get_navigation_action)       \
  X(webkit_navigation_action_get_request)                          \
  X(webkit_uri_request_get_uri)                                    \
  X(webkit_permission_request_allow)                               \
  X(webkit_permission_request_deny)
#define VLS_GOBJECT_TYPES(X) X(g_type_name_from_instance)
#define VLS_WEBKIT_CONTENT(X)                                    \
  X(webkit_user_media_permission_is_for_audio_device)            \
  X(webkit_user_media_permission_is_for_video_device)            \
  X(webkit_user_content_manager_new)                             \
  X(webkit_user_content_manager_register_script_message_handler) \
  X(webkit_web_view_new_with_user_content_manager)               \
  X(webkit_javascript_result_get_js_value)                       \
  X(webkit_web_context_get_default)                              \
  X(webkit_web_context_get_cookie_manager)                       \
  X(webkit_cookie_manager_set_persistent_storage)
#define VLS_JSC(X) X(jsc_value_to_string)
#define VLS_GLIB_FREE(X) X(g_free)

// The desktop table, mandatory entries.
#define VLS_DESKTOP_GLIB(X) X(g_strfreev) X(g_filename_from_uri) X(g_slist_free_full)
#define VLS_DESKTOP_GOBJECT(X) X(g_object_unref) X(g_object_ref)
#define VLS_DESKTOP_GTK(X)                \
  X(gtk_selection_data_get_uris)          \
  X(gtk_file_chooser_native_new)          \
  X(gtk_native_dialog_run)                \
  X(gtk_native_dialog_destroy)            \
  X(gtk_file_chooser_set_select_multiple) \
  X(gtk_file_chooser_set_current_folder)  \
  X(gtk_file_chooser_get_filenames)       \
  X(gtk_window_get_size)                  \
  X(gtk_window_is_maximized)              \
  X(gtk_window_set_decorated)
#define VLS_DESKTOP_WEBKIT(X) X(webkit_web_view_load_html)
// Optional: looked up with dlsym, null when missing; callers test them.
#define VLS_DESKTOP_OPTIONAL(X) X(gtk_window_resize) X(gtk_window_get_position) X(gtk_window_move)

// Calls the shell needs beyond both tables: the display test, user gestures
// of navigations, the frame watch script and releases. Bound after the
// tables, so a missing table entry is still the one reported first.
#define VLS_EXTRA_GTK(X) X(gtk_init_check)
#define VLS_EXTRA_WEBKIT(X)                                             \
  X(webkit_navigation_action_is_user_gesture)                           \
  X(webkit_navigation_action_get_navigation_type)                       \
  X(webkit_user_script_new_for_world)                                   \
  X(webkit_user_content_manager_register_script_message_handler_in_world) \
  X(webkit_user_content_manager_add_script)                             \
  X(webkit_user_script_unref)
// clang-format on

struct TShellApi {
#define VLS_ENTRY_MEMBER(name) decltype(&::name) name = nullptr;
  VLS_GTK_START(VLS_ENTRY_MEMBER)
  VLS_GLIB_START(VLS_ENTRY_MEMBER)
  VLS_GOBJECT_START(VLS_ENTRY_MEMBER)
  VLS_WEBKIT_VIEW(VLS_ENTRY_MEMBER)
  VLS_GOBJECT_TYPES(VLS_ENTRY_MEMBER)
  VLS_WEBKIT_CONTENT(VLS_ENTRY_MEMBER)
  VLS_JSC(VLS_ENTRY_MEMBER)
  VLS_GLIB_FREE(VLS_ENTRY_MEMBER)
  VLS_DESKTOP_GLIB(VLS_ENTRY_MEMBER)
  VLS_DESKTOP_GOBJECT(VLS_ENTRY_MEMBER)
  VLS_DESKTOP_GTK(VLS_ENTRY_MEMBER)
  VLS_DESKTOP_WEBKIT(VLS_ENTRY_MEMBER)
  VLS_DESKTOP_OPTIONAL(VLS_ENTRY_MEMBER)
  VLS_EXTRA_GTK(VLS_ENTRY_MEMBER)
  VLS_EXTRA_WEBKIT(VLS_ENTRY_MEMBER)
#undef VLS_ENTRY_MEMBER
};

// The table; complete once BindShellLibraries and BindDesktopSymbols returned.
const TShellApi& Api();

// dlopen with lazy binding. On failure writes "velmora_shell: cannot load
// SONAME (install the GTK 3 / WebKitGTK 4.1 runtime)" and exits 3.
void* OpenLibrary(const char* soname);

// The shell's entry points of the first table (and the extra ones).
void BindShellLibraries();
// The second table; the libraries are open already.
void BindDesktopSymbols();

// An entry point of a library loaded later (notifications, presenting):
// null when the library or the name is missing; never ends the program.
void* OptionalSymbol(const char* soname, const char* name);

// Connects a signal handler with no data and default flags.
template <class TFn>
void ConnectSignal(void* instance, const char* signal, TFn handler, void* data = nullptr) {
  Api().g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr,
                              static_cast<GConnectFlags>(0));
}
