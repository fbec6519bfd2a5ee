// Window and monitor geometry on Linux for the GTK windows of this process.
//
// The rectangle, minimised state and scale of each window found are kept
// from its configure and state events on the GTK main thread, so other
// threads read them without waiting for that thread. Moves and resizes run on
// the main thread; the kept rectangle shows the requested one at once.
#include <gtk/gtk.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>

#include "platform/window_geometry.h"

namespace skelda::platform {

namespace {

// Key under which SetWindowClass stores a window's class name and FindWindow looks it up.
constexpr const char* kClassKey = "skelda-window-class";

bool OnMainThread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Runs the job at once on the thread that owns the default main context; otherwise it queues a
// heap copy that GLib calls once and then deletes.
void RunOnMain(std::function<void()> job) {
  if (OnMainThread()) {
    job();
    return;
  }
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Tracked windows live in windows_, keyed by the GtkWindow pointer; signal handlers on the main
// thread update the entries and the destroy handler erases them, so lookups from other threads
// fail once a window is gone.
class GtkWindowGeometry final : public WindowGeometry {
 public:
  core::Result<WindowHandle> FindWindow(const std::string& class_name) override {
    if (!OnMainThread()) return core::Error("mapwindow: windows are looked up on the main thread");
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
      auto* window = GTK_WINDOW(item->data);
      const auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(window), kClassKey));
      if (name != nullptr && class_name == name) found = window;
    }
    g_list_free(windows);
    if (found == nullptr) {
      return core::Error("mapwindow: no window with class \"" + class_name + "\" in process " +
                         std::to_string(::getpid()));
    }
    // Tracking starts here, so later rectangle queries from any thread read the kept copy.
    Track(found);
    return reinterpret_cast<WindowHandle>(found);
  }

  core::Result<Rect> WindowRect(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return core::Error("mapwindow: the window is gone");
    return it->second.rect;
  }

  bool IsIconic(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.iconic;
  }

  core::Result<std::uint32_t> WindowDPI(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return core::Error("mapwindow: the window is gone");
    // Reports 96 per unit of scale; for example, scale 2 gives 192.
    return static_cast<std::uint32_t>(96 * it->second.scale);
  }

  core::Status SetWindowRect(WindowHandle window, const Rect& rect) override {
    int scale = 1;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(window);
      if (it == windows_.end()) return core::Error("mapwindow: the window is gone");
      // The requested rectangle is stored at once, so readers see it before GTK applies it and a
      // configure event refreshes it.
      it->second.rect = rect;
      scale = it->second.scale;
    }
    RunOnMain([this, window, rect, scale] {
      {
        std::lock_guard lock(mutex_);
        // The window may have been destroyed between queueing and running; this check skips the
        // stale pointer.
        if (windows_.count(window) == 0) return;
      }
      auto* gtk_window = reinterpret_cast<GtkWindow*>(window);
      // Rectangles are kept in device pixels and GTK takes logical ones, so they are divided by
      // the scale; for example, width 1600 at scale 2 asks for 800.
      gtk_window_move(gtk_window, rect.x / scale, rect.y / scale);
      // std::max keeps each size at least 1; for example, width 1 at scale 2 divides to 0 and
      // becomes 1.
      gtk_window_resize(gtk_window, std::max(1, rect.w / scale), std::max(1, rect.h / scale));
    });
    return core::Status::Ok();
  }

  core::Result<MonitorLayout> Monitors() override {
    if (!OnMainThread()) return core::Error("mapwindow: monitors are read on the main thread");
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return core::Error("mapwindow: no monitors enumerated");
    MonitorLayout layout;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (monitor == nullptr) continue;
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      const int scale = gdk_monitor_get_scale_factor(monitor);
      // primary holds the index of the primary monitor among the work areas, and it stays
      // unchanged if no monitor matches.
      if (monitor == primary) layout.primary = layout.work_areas.size();
      // Work areas are converted to device pixels; for example, a logical width of 1920 at scale 2
      // becomes 3840.
      layout.work_areas.push_back(Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale});
    }
    if (layout.work_areas.empty()) return core::Error("mapwindow: no monitors enumerated");
    return layout;
  }

 private:
  // The last known device-pixel rectangle, minimised flag and scale factor of one window.
  struct Tracked {
    Rect rect;
    bool iconic = false;
    int scale = 1;
  };

  // Starts keeping the window's rectangle; on the main thread.
  void Track(GtkWindow* window) {
    const auto handle = reinterpret_cast<WindowHandle>(window);
    {
      std::lock_guard lock(mutex_);
      // A window that is already tracked keeps its handlers, so repeated lookups do not connect
      // them twice.
      if (windows_.count(handle) != 0) return;
      windows_[handle] = Tracked{};
    }
    Refresh(window);
    // Configure events come on moves and resizes; returning FALSE lets other handlers see the
    // event too.
    g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkWindowGeometry*>(self)->Refresh(GTK_WINDOW(widget));
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEventWindowState* event, gpointer self) -> gboolean {
                       auto* geometry = static_cast<GtkWindowGeometry*>(self);
                       std::lock_guard lock(geometry->mutex_);
                       auto it = geometry->windows_.find(reinterpret_cast<WindowHandle>(widget));
                       if (it != geometry->windows_.end()) {
                         // Only the iconified bit of the new state is kept.
                         it->second.iconic = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                       }
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                       auto* geometry = static_cast<GtkWindowGeometry*>(self);
                       std::lock_guard lock(geometry->mutex_);
                       // Erasing on destroy makes later queries report the window as gone instead
                       // of reaching a destroyed window.
                       geometry->windows_.erase(reinterpret_cast<WindowHandle>(widget));
                     }),
                     this);
  }

  // Reads the window's rectangle from the system; on the main thread.
  void Refresh(GtkWindow* window) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    Rect rect;
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    // A mapped window has a frame on screen, so its frame extents, decorations included, are used;
    // an unmapped window falls back to GTK's stored position and size.
    if (native != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window))) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(native, &frame);
      rect = Rect{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
    } else {
      int x = 0, y = 0, w = 0, h = 0;
      gtk_window_get_position(window, &x, &y);
      gtk_window_get_size(window, &w, &h);
      rect = Rect{x * scale, y * scale, w * scale, h * scale};
    }
    std::lock_guard lock(mutex_);
    auto it = windows_.find(reinterpret_cast<WindowHandle>(window));
    if (it == windows_.end()) return;
    it->second.rect = rect;
    it->second.scale = scale;
  }

  std::mutex mutex_;
  std::map<WindowHandle, Tracked> windows_;
};

}  // namespace

std::unique_ptr<WindowGeometry> NewWindowGeometry() { return std::make_unique<GtkWindowGeometry>(); }

void SetWindowClass(void* gtk_window, const std::string& class_name) {
  // GLib keeps its own copy of the name and frees it with the object, replacing any earlier class
  // set for the window.
  g_object_set_data_full(G_OBJECT(gtk_window), kClassKey, g_strdup(class_name.c_str()), g_free);
}

}  // namespace skelda::platform
