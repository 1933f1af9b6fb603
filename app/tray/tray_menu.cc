#include "tray/tray_menu.h"

#include <memory>
#include <string>

#include <libdbusmenu-glib/client.h>

namespace zolvo::tray {

namespace {

// In a dbusmenu label one "_" marks the access key and is not shown; "__" shows one.
std::string escapeLabel(std::string_view label) {
  std::string escaped;
  escaped.reserve(label.size());
  for (char c : label) {
    if (c == '_') escaped += '_';
    escaped += c;
  }
  return escaped;
}

void adopt(DbusmenuMenuitem* parent, DbusmenuMenuitem* child) {
  // The parent takes its own reference.
  dbusmenu_menuitem_child_append(parent, child);
}

}  // namespace

Menu::Menu() : _root(dbusmenu_menuitem_new()) {}

void Menu::append(MenuItem item) {
  adopt(_root.get(), item._item.get());
}

void Menu::appendSeparator() {
  async::GPtr<DbusmenuMenuitem> separator(dbusmenu_menuitem_new());
  dbusmenu_menuitem_property_set(separator.get(), DBUSMENU_MENUITEM_PROP_TYPE,
                                 DBUSMENU_CLIENT_TYPES_SEPARATOR);
  adopt(_root.get(), separator.get());
}

MenuItem::MenuItem(std::string_view label, MenuItemKind kind) : _item(dbusmenu_menuitem_new()) {
  dbusmenu_menuitem_property_set(_item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                 escapeLabel(label).c_str());
  if (kind == MenuItemKind::checkbox) {
    dbusmenu_menuitem_property_set(_item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
    setChecked(false);
  } else if (kind == MenuItemKind::submenu) {
    dbusmenu_menuitem_property_set(_item.get(), DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  }
}

void MenuItem::setEnabled(bool enabled) {
  dbusmenu_menuitem_property_set_bool(_item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
}

void MenuItem::setChecked(bool checked) {
  dbusmenu_menuitem_property_set_int(
      _item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
      checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
}

void MenuItem::setSubmenu(Menu submenu) {
  GList* children = dbusmenu_menuitem_take_children(submenu.node());
  for (GList* child = children; child != nullptr; child = child->next) {
    auto* entry = static_cast<DbusmenuMenuitem*>(child->data);
    adopt(_item.get(), entry);
    g_object_unref(entry);
  }
  g_list_free(children);
}

void MenuItem::onClick(std::function<void()> action) {
  auto* stored = new std::function<void()>(std::move(action));
  g_signal_connect_data(
      _item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
      G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
        // A copy: the action may replace the whole menu, and with it this item.
        auto action = *static_cast<std::function<void()>*>(data);
        action();
      }),
      stored, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
}

}  // namespace zolvo::tray
