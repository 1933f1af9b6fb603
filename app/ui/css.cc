#include "ui/css.h"

#include <charconv>
#include <map>

#include <memory>

#include <gtkmm/container.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

namespace zolvo::ui {

namespace {

void setCssName(void* klass, void* name) {
  gtk_widget_class_set_css_name(GTK_WIDGET_CLASS(klass), static_cast<const char*>(name));
}

// Local styles rank above the kit's stylesheet so that they win for the same node.
constexpr guint kLocalPriority = GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1;

Glib::RefPtr<Gtk::CssProvider> sharedProvider(const std::string& text) {
  // Lives for the process: widgets keep pointing at these providers until they go away.
  static auto* cache = new std::map<std::string, Glib::RefPtr<Gtk::CssProvider>>();
  auto found = cache->find(text);
  if (found != cache->end()) return found->second;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(text);
  return cache->emplace(text, provider).first->second;
}

std::string shadowPair(double depth, bool inset) {
  if (depth == 0) return "none";
  std::string d = css::px(depth);
  std::string minus = css::px(-depth);
  if (inset) {
    // Painted dark first and the highlight over it; CSS lists the topmost shadow first.
    std::string blur = css::px(2 * depth);
    return "inset " + minus + " " + minus + " " + blur + " @neu_light_shadow, inset " + d + " " +
           d + " " + blur + " @neu_dark_shadow";
  }
  std::string blur = css::px(css::blurLength(2 * depth));
  return d + " " + d + " " + blur + " @neu_dark_shadow, " + minus + " " + minus + " " + blur +
         " @neu_light_shadow";
}

void queueResizeAll(Gtk::Widget& widget) {
  widget.queue_resize();
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    container->forall([](Gtk::Widget& child) { queueResizeAll(child); });
  }
}

}  // namespace

CssNameInit::CssNameInit(const char* cssName)
    : Glib::ExtraClassInit(&setCssName, const_cast<char*>(cssName)) {}

namespace css {

std::string px(double value) {
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3).ptr;
  std::string text(buffer, end);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  if (text == "-0") text = "0";
  return text + "px";
}

std::string insets(const Insets& insets) {
  return px(insets.top) + " " + px(insets.right) + " " + px(insets.bottom) + " " + px(insets.left);
}

double blurLength(double blurRadius) {
  return 2 * (0.57735 * blurRadius + 0.5);
}

std::string raisedShadow(double depth) {
  return shadowPair(depth, false);
}

std::string insetShadow(double depth) {
  return shadowPair(depth, true);
}

}  // namespace css

std::string cssNodeName(const Gtk::Widget& widget) {
  return gtk_widget_class_get_css_name(GTK_WIDGET_GET_CLASS(widget.gobj()));
}

void setLocalStyle(Gtk::Widget& widget, std::string_view slot, const std::string& declarations,
                   const std::string& stateRules) {
  std::string text = cssNodeName(widget) + " { " + declarations + " }\n" + stateRules;
  auto provider = sharedProvider(text);
  std::string key = "zolvo-local-style-" + std::string(slot);
  auto context = widget.get_style_context();
  auto* previous = static_cast<Gtk::CssProvider*>(widget.get_data(Glib::QueryQuark(key)));
  if (previous == provider.operator->()) return;
  if (previous != nullptr) {
    gtk_style_context_remove_provider(context->gobj(), GTK_STYLE_PROVIDER(previous->gobj()));
  }
  // The shared cache keeps the provider alive, so a plain pointer is enough to find it again.
  widget.set_data(Glib::Quark(key), provider.operator->());
  context->add_provider(provider, kLocalPriority);
}

void setTextStyle(Gtk::Widget& widget, const TextStyle& style) {
  std::string declarations;
  if (style.size > 0) declarations += "font-size: " + css::px(style.size) + ";";
  if (style.weight > 0) declarations += "font-weight: " + std::to_string(style.weight) + ";";
  if (style.letterSpacing >= 0)
    declarations += "letter-spacing: " + css::px(style.letterSpacing) + ";";
  if (style.monospace) declarations += "font-family: monospace;";
  setLocalStyle(widget, "text", declarations);
}

void measureAgainOnceAllocated(Gtk::Widget& root) {
  auto once = std::make_shared<sigc::connection>();
  *once = root.signal_size_allocate().connect([&root, once](Gtk::Allocation&) {
    once->disconnect();
    queueResizeAll(root);
  });
}

}  // namespace zolvo::ui
