// The bare window of the message list benchmark: a GTK 3 window holding one WebKitGTK 4.1 view and
// nothing else (no bridge, no core, no framework), which loads a page the benchmark wrote and times
// what the benchmark's scripts time there. ui_list_bench writes a page with the built page's style
// sheets and the message list's rows as the real window rendered them, and times inserting those
// rows the way it times a queue selection in the real window: a mark at the click, and the
// animation frame after the rows are in the document.
//
//   ui_list_bare_window PAGE ARM PROBE RESET COUNT WIDTH HEIGHT
//
// PAGE is the page's file; ARM, PROBE and RESET are files holding script bodies run in the page.
// After the page has loaded, COUNT times: ARM runs (it starts a measurement), PROBE runs every
// 20 ms until it answers a string other than "" (printed as one line on standard output), then
// RESET runs and the next round starts 200 ms later. The window's view is WIDTH by HEIGHT pixels.
// Exits 0 after the last round, 1 when the page does not load or a script fails, and 1 when a round
// takes longer than 60 s.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

struct Bench {
  WebKitWebView* view = nullptr;
  std::string arm, probe, reset;
  int rounds_left = 0;
  int polls = 0;
  int status = 0;
};

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "ui_list_bare_window: cannot read " << path << "\n";
    std::exit(2);
  }
  return text.str();
}

void finish(Bench& bench, int status) {
  bench.status = status;
  gtk_main_quit();
}

// Runs a script body as a function and hands its answer, as text, to `then`.
void run_script(Bench& bench, const std::string& body, void (*then)(Bench&, const std::string&)) {
  struct Pending {
    Bench* bench;
    void (*then)(Bench&, const std::string&);
  };
  const std::string script = "(() => { const answer = (() => {\n" + body +
                             "\n})(); return answer === undefined || answer === null ? '' : String(answer); })()";
  webkit_web_view_evaluate_javascript(
      bench.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        Bench& b = *pending->bench;
        auto* then = pending->then;
        delete pending;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value == nullptr) {
          std::cerr << "ui_list_bare_window: a script failed: " << (error ? error->message : "unknown") << "\n";
          if (error) g_error_free(error);
          finish(b, 1);
          return;
        }
        gchar* text = jsc_value_to_string(value);
        const std::string answer = text ? text : "";
        g_free(text);
        g_object_unref(value);
        then(b, answer);
      },
      new Pending{&bench, then});
}

void start_round(Bench& bench);

void after_reset(Bench& bench, const std::string&) {
  if (--bench.rounds_left == 0) {
    finish(bench, 0);
    return;
  }
  g_timeout_add(200, +[](gpointer data) -> gboolean {
    start_round(*static_cast<Bench*>(data));
    return G_SOURCE_REMOVE;
  }, &bench);
}

void after_probe(Bench& bench, const std::string& answer) {
  if (!answer.empty()) {
    std::cout << answer << std::endl;
    run_script(bench, bench.reset, after_reset);
    return;
  }
  if (++bench.polls > 3000) {
    std::cerr << "ui_list_bare_window: a round did not end within 60 s\n";
    finish(bench, 1);
    return;
  }
  g_timeout_add(20, +[](gpointer data) -> gboolean {
    auto& b = *static_cast<Bench*>(data);
    run_script(b, b.probe, after_probe);
    return G_SOURCE_REMOVE;
  }, &bench);
}

void after_arm(Bench& bench, const std::string&) {
  bench.polls = 0;
  run_script(bench, bench.probe, after_probe);
}

void start_round(Bench& bench) { run_script(bench, bench.arm, after_arm); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: ui_list_bare_window PAGE ARM PROBE RESET COUNT WIDTH HEIGHT\n";
    return 2;
  }
  gtk_init(&argc, &argv);
  Bench bench;
  bench.arm = read_text(argv[2]);
  bench.probe = read_text(argv[3]);
  bench.reset = read_text(argv[4]);
  bench.rounds_left = std::atoi(argv[5]);
  const int width = std::atoi(argv[6]);
  const int height = std::atoi(argv[7]);
  if (bench.rounds_left < 1 || width < 100 || height < 100) {
    std::cerr << "ui_list_bare_window: COUNT must be at least 1, the size at least 100 by 100\n";
    return 2;
  }

  // As the real window: dark theme, the page's background behind the view.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  // In the screen's bottom right corner: the program's window, at the top left, stays partly in
  // view, so its page is not hidden (a hidden page's timers and frames are held back).
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(gdk_display_get_default(), 0, 0);
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    gtk_window_move(GTK_WINDOW(window), std::max(area.x, area.x + area.width - width),
                    std::max(area.y, area.y + area.height - height));
  }
  bench.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  const GdkRGBA background{7.0 / 255, 9.0 / 255, 15.0 / 255, 1.0};
  webkit_web_view_set_background_color(bench.view, &background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bench.view));
  g_signal_connect(window, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer data) { finish(*static_cast<Bench*>(data), 1); }), &bench);
  g_signal_connect(bench.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) start_round(*static_cast<Bench*>(data));
                   }),
                   &bench);
  g_signal_connect(
      bench.view, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) -> gboolean {
        std::cerr << "ui_list_bare_window: cannot load " << uri << ": " << error->message << "\n";
        finish(*static_cast<Bench*>(data), 1);
        return TRUE;
      }),
      &bench);
  gtk_widget_show_all(window);

  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (uri == nullptr) {
    std::cerr << "ui_list_bare_window: the page's path must be absolute\n";
    return 2;
  }
  webkit_web_view_load_uri(bench.view, uri);
  g_free(uri);
  gtk_main();
  return bench.status;
}
