// The smallest WebKitGTK window: 1280 x 800, one web view showing a blank page.
// The baseline of bench/window. Like the Skelda window it runs the script file
// named by SKELDA_WINDOW_SCRIPT in the page and writes the page's console to
// standard output, so the same probe reads its first paint.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Blank");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (const char* path = std::getenv("SKELDA_WINDOW_SCRIPT")) {
    std::ifstream in(path);
    std::stringstream source;
    source << in.rdbuf();
    WebKitUserScript* script = webkit_user_script_new(source.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                              TRUE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body>&nbsp;</body></html>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
