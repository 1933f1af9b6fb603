#include "platform/tray/status_notifier_item.h"

#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "async/completer.h"
#include "async/timeout.h"

namespace zolvo::tray {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = "org.kde.StatusNotifierItem";
// The menu's own bus lookup comes back at once unless the machine is very busy.
constexpr auto kMenuExportLimit = std::chrono::seconds(10);

// Hosts pick the size nearest to their own: panels draw 16 to 48 pixels.
constexpr int kPixmapSizes[] = {16, 22, 24, 32, 48};

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg type="i" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* interfaceInfo() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

GVariant* noPixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// One pixmap: ARGB32, not premultiplied, in network byte order, as the protocol asks.
GVariant* pixmap(GdkPixbuf* pixbuf) {
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf)
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  int width = gdk_pixbuf_get_width(rgba);
  int height = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  auto* argb = static_cast<guchar*>(g_malloc(static_cast<gsize>(width) * height * 4));
  guchar* out = argb;
  for (int y = 0; y < height; ++y) {
    const guchar* in = pixels + static_cast<gsize>(y) * stride;
    for (int x = 0; x < width; ++x, in += 4) {
      *out++ = in[3];
      *out++ = in[0];
      *out++ = in[1];
      *out++ = in[2];
    }
  }
  g_object_unref(rgba);
  GVariant* data = g_variant_new_from_data(
      G_VARIANT_TYPE_BYTESTRING, argb, static_cast<gsize>(width) * height * 4, TRUE, g_free, argb);
  return g_variant_new("(ii@ay)", width, height, data);
}

GVariant* pixmapsOf(const std::string& path) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (image == nullptr) return g_variant_ref_sink(noPixmaps());
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kPixmapSizes) {
    if (size >= gdk_pixbuf_get_width(image)) break;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, size, size, GDK_INTERP_HYPER);
    g_variant_builder_add_value(&builder, pixmap(scaled));
    g_object_unref(scaled);
  }
  g_variant_builder_add_value(&builder, pixmap(image));
  g_object_unref(image);
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

std::string nextBusName() {
  static int counter = 0;
  return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

async::Task<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(std::string id,
                                                                            std::string title) {
  // The menu's server looks the bus up by itself, on GIO's worker threads, and exports the menu
  // only when it has it. Hosts read the menu as soon as the item registers, so the item waits
  // for the export: the server's first "layout-updated", as no root is set yet.
  async::GPtr<DbusmenuServer> menuServer(dbusmenu_server_new(kMenuPath));
  async::Completer<void> exported;
  struct Handler {
    DbusmenuServer* server;
    gulong id;
    ~Handler() { g_signal_handler_disconnect(server, id); }
  } handler{menuServer.get(),
            g_signal_connect_swapped(
                menuServer.get(), DBUSMENU_SERVER_SIGNAL_LAYOUT_UPDATED,
                G_CALLBACK(+[](async::Completer<void>* done) { done->complete(); }), &exported)};

  async::GPtr<GAsyncResult> result =
      co_await async::gioCall([](GCancellable*, GAsyncReadyCallback done, gpointer data) {
        async::lookUpBus(G_BUS_TYPE_SESSION, done, data);
      });
  async::GPtr<GDBusConnection> bus(g_bus_get_finish(result.get(), nullptr));
  if (!bus) co_return nullptr;
  try {
    co_await async::withTimeout(
        [](async::Completer<void> done) -> async::Task<void> { co_await done.wait(); }(exported),
        kMenuExportLimit);
  } catch (const async::TimeoutError&) {
    g_warning("tray: the menu did not reach the session bus");
    co_return nullptr;
  }
  co_return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(
      std::move(bus), std::move(menuServer), std::move(id), std::move(title)));
}

StatusNotifierItem::StatusNotifierItem(async::GPtr<GDBusConnection> bus,
                                       async::GPtr<DbusmenuServer> menuServer, std::string id,
                                       std::string title)
    : _bus(std::move(bus)),
      _id(std::move(id)),
      _title(std::move(title)),
      _busName(nextBusName()),
      _menuServer(std::move(menuServer)),
      _pixmaps(g_variant_ref_sink(noPixmaps())) {
  static const GDBusInterfaceVTable vtable = {_onMethod, _onGetProperty, nullptr, {}};
  _objectId = g_dbus_connection_register_object(_bus.get(), kItemPath, interfaceInfo(), &vtable,
                                                this, nullptr, nullptr);
  _ownerId = g_bus_own_name_on_connection(
      _bus.get(), _busName.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      +[](GDBusConnection*, const char*, gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        item->_nameOwned = true;
        item->_register();
      },
      nullptr, this, nullptr);
}

StatusNotifierItem::~StatusNotifierItem() {
  if (_watchId != 0) g_bus_unwatch_name(_watchId);
  g_bus_unown_name(_ownerId);
  if (_objectId != 0) g_dbus_connection_unregister_object(_bus.get(), _objectId);
  g_variant_unref(_pixmaps);
}

void StatusNotifierItem::setImage(const std::string& path) {
  if (path == _imagePath) return;
  _imagePath = path;
  g_variant_unref(_pixmaps);
  _pixmaps = pixmapsOf(path);
  _signal("NewIcon");
}

void StatusNotifierItem::setToolTip(const std::string& text) {
  if (text == _toolTip) return;
  _toolTip = text;
  _signal("NewToolTip");
}

void StatusNotifierItem::setContextMenu(const Menu& menu) {
  dbusmenu_server_set_root(_menuServer.get(), menu.node());
}

void StatusNotifierItem::setVisible() {
  if (_visible) return;
  _visible = true;
  _watchId = g_bus_watch_name_on_connection(
      _bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        item->_watcherPresent = true;
        item->_register();
      },
      +[](GDBusConnection*, const char*, gpointer self) {
        static_cast<StatusNotifierItem*>(self)->_watcherPresent = false;
      },
      this, nullptr);
}

void StatusNotifierItem::_register() {
  if (!_visible || !_nameOwned || !_watcherPresent) return;
  // Nobody waits for the answer: a watcher that refuses leaves the icon out, and a new watcher
  // is asked again when it appears.
  g_dbus_connection_call(_bus.get(), kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", _busName.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void StatusNotifierItem::_signal(const char* name, GVariant* parameters) {
  g_dbus_connection_emit_signal(_bus.get(), nullptr, kItemPath, kInterface, name, parameters,
                                nullptr);
}

GVariant* StatusNotifierItem::_property(const char* name) const {
  std::string_view property = name;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(_id.c_str());
  if (property == "Title") return g_variant_new_string(_title.c_str());
  // Passive items are hidden by several hosts (GNOME's extension among them).
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconPixmap") return g_variant_ref(_pixmaps);
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return noPixmaps();
  if (property == "ToolTip") {
    auto lineBreak = _toolTip.find('\n');
    std::string title = _toolTip.substr(0, lineBreak);
    std::string text = lineBreak == std::string::npos ? "" : _toolTip.substr(lineBreak + 1);
    return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), title.c_str(), text.c_str());
  }
  // False: a click activates, the menu opens on a right click. XFCE's panel takes a missing
  // value for true.
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  // The names of themed icons: none, the image travels as pixmaps.
  return g_variant_new_string("");
}

GVariant* StatusNotifierItem::_onGetProperty(GDBusConnection*, const char*, const char*,
                                             const char*, const char* name, GError**,
                                             gpointer self) {
  return static_cast<StatusNotifierItem*>(self)->_property(name);
}

void StatusNotifierItem::_onMethod(GDBusConnection*, const char*, const char*, const char*,
                                   const char* method, GVariant*, GDBusMethodInvocation* invocation,
                                   gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  std::string_view name = method;
  // Answer first: the action may release the item.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate" && item->_activate) {
    auto action = item->_activate;
    action();
  } else if (name == "SecondaryActivate" && item->_secondary) {
    auto action = item->_secondary;
    action();
  }
  // ContextMenu: the host shows the menu itself from Menu; Scroll means nothing here.
}

}  // namespace zolvo::tray
