// The kit's palette, its CSS, and how the theme in force is chosen: by mode, or following the
// desktop through a settings portal or GTK's own setting.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtkmm/settings.h>

#include "support/run_task.h"
#include "support/ui_session.h"
#include "ui/css.h"
#include "ui/neu.h"
#include "ui/surface.h"
#include "ui/theme.h"

using namespace zolvo;
using namespace zolvo::ui;

namespace {

async::Task<void> settled(const SystemColorScheme* scheme) {
  co_await scheme->whenSettled();
}

void preferDark(bool dark) {
  Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = dark;
}

// A settings portal on the session bus with one color-scheme value. An old portal knows only
// "Read", which wraps the value in one more variant.
class FakePortal {
 public:
  FakePortal(guint32 scheme, bool withReadOne) : _scheme(scheme), _withReadOne(withReadOne) {
    _bus = g_dbus_connection_new_for_address_sync(
        test::UiSession::busAddress().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    std::string xml = std::string("<node><interface name='org.freedesktop.portal.Settings'>") +
                      "<method name='Read'><arg type='s' direction='in'/><arg type='s' "
                      "direction='in'/><arg type='v' direction='out'/></method>" +
                      (withReadOne ? "<method name='ReadOne'><arg type='s' direction='in'/><arg "
                                     "type='s' direction='in'/><arg type='v' direction='out'/>"
                                     "</method>"
                                   : "") +
                      "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg "
                      "type='v'/></signal></interface></node>";
    _info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable{&FakePortal::call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(_bus, "/org/freedesktop/portal/desktop", _info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        _bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_variant_unref(reply);
  }
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;
  ~FakePortal() {
    g_dbus_connection_close_sync(_bus, nullptr, nullptr);
    g_object_unref(_bus);
    g_dbus_node_info_unref(_info);
  }

  void change(guint32 scheme) {
    _scheme = scheme;
    g_dbus_connection_emit_signal(_bus, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  nullptr);
  }

 private:
  static void call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const char* group = nullptr;
    const char* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &group, &key);
    GVariant* value = g_variant_new_uint32(self->_scheme);
    if (std::string(method) == "Read") value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  guint32 _scheme;
  bool _withReadOne;
  GDBusConnection* _bus;
  GDBusNodeInfo* _info;
};

}  // namespace

TEST(NeuPalette, ThemesCarryTheirColours) {
  const Neu& light = buildTheme(Brightness::light).palette;
  const Neu& dark = buildTheme(Brightness::dark).palette;
  EXPECT_EQ(light, Neu::light());
  EXPECT_EQ(dark, Neu::dark());
  const std::tuple<const char*, Argb, Argb, Argb> rows[] = {
      {"background", light.background, 0xFFEFF2F9, 0xFF262B33},
      {"lightShadow", light.lightShadow, 0xFFFAFBFF, 0xFF323944},
      {"darkShadow", light.darkShadow, 0x3B161B1D, 0xFF16191E},
      {"foreground", light.foreground, 0xFF4A5864, 0xFFDDE3EA},
      {"muted", light.muted, 0xFF8C9AA6, 0xFF8792A0},
      {"divider", light.divider, 0xFFE4EBF1, 0xFF30363F},
  };
  const Argb darkValues[] = {dark.background, dark.lightShadow, dark.darkShadow,
                             dark.foreground, dark.muted,       dark.divider};
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& [name, value, expectedLight, expectedDark] = rows[i];
    EXPECT_EQ(value, expectedLight) << name;
    EXPECT_EQ(darkValues[i], expectedDark) << name;
  }
}

TEST(NeuPalette, RaisedCastsTheHighlightUpLeftThenTheDarkShadowDownRight) {
  const Neu& palette = Neu::light();
  auto shadows = palette.raised(6);
  EXPECT_EQ(shadows[0], (NeuShadow{palette.lightShadow, -6, -6, 12}));
  EXPECT_EQ(shadows[1], (NeuShadow{palette.darkShadow, 6, 6, 12}));
}

TEST(NeuCss, LengthsAreWrittenWithoutTheLocale) {
  const std::pair<double, const char*> cases[] = {
      {0, "0px"},   {-0.0, "0px"},          {1.5, "1.5px"},
      {-6, "-6px"}, {14.85640, "14.856px"}, {9999, "9999px"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(css::px(value), text) << value;
  EXPECT_EQ(css::insets({18, 14, 10, 12}), "14px 10px 12px 18px");
}

TEST(NeuCss, ShadowsMapBlurRadiusToGtkBlurLength) {
  // Blur radius 2d means σ = 0.57735 · 2d + 0.5; GTK's blur length is 2σ.
  EXPECT_NEAR(css::blurLength(12), 14.8564, 1e-9);
  EXPECT_EQ(css::raisedShadow(6),
            "6px 6px 14.856px @neu_dark_shadow, -6px -6px 14.856px @neu_light_shadow");
  EXPECT_EQ(css::insetShadow(4),
            "inset -4px -4px 8px @neu_light_shadow, inset 4px 4px 8px @neu_dark_shadow");
  EXPECT_EQ(css::raisedShadow(0), "none");
  EXPECT_EQ(css::insetShadow(0), "none");
}

TEST(NeuCss, ThemesDefineThePaletteForTheStylesheet) {
  std::string light = buildTheme(Brightness::light).colourDefinitions();
  std::string dark = buildTheme(Brightness::dark).colourDefinitions();
  EXPECT_NE(light.find("@define-color neu_dark_shadow rgba(22,27,29,0.231);"), std::string::npos)
      << light;
  EXPECT_NE(light.find("@define-color neu_background rgba(239,242,249,1.000);"), std::string::npos);
  EXPECT_NE(dark.find("@define-color neu_dark_shadow rgba(22,25,30,1.000);"), std::string::npos);
  EXPECT_NE(dark.find("@define-color placeholder_text_color rgba(135,146,160,1.000);"),
            std::string::npos)
      << "entry hints are muted";
}

TEST(NeuStylesheet, FixedColoursAreTheKitConstants) {
  NeuThemes::install();
  GBytes* bytes =
      g_resources_lookup_data("/zolvo/ui/neu.css", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  ASSERT_NE(bytes, nullptr);
  gsize size = 0;
  std::string css(static_cast<const char*>(g_bytes_get_data(bytes, &size)));
  g_bytes_unref(bytes);
  auto defined = [&](const std::string& name) -> Argb {
    auto at = css.find("@define-color " + name + " #");
    EXPECT_NE(at, std::string::npos) << name;
    return 0xFF000000u | std::stoul(css.substr(css.find('#', at) + 1, 6), nullptr, 16);
  };
  EXPECT_EQ(defined("neu_accent"), accentColor);
  EXPECT_EQ(defined("neu_orange"), gradientStops(NeuGradient::accent).start);
  EXPECT_EQ(defined("neu_accent"), gradientStops(NeuGradient::accent).end);
  EXPECT_EQ(defined("neu_orange"), gradientStops(NeuGradient::progress).start);
  EXPECT_EQ(defined("neu_purple"), gradientStops(NeuGradient::progress).end);
}

TEST(NeuThemes, ModeChoosesTheThemeAndRecoloursTheSurfaces) {
  NeuThemes& themes = NeuThemes::install();
  NeuBox box({.radius = 10, .depth = 4});
  test::KitWindow window(box);
  auto background = [&] {
    GdkRGBA colour;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_style_context_get_background_color(box.get_style_context()->gobj(), GTK_STATE_FLAG_NORMAL,
                                           &colour);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return Gdk::RGBA(&colour, true);
  };

  for (auto [mode, expected] : {std::pair{NeuThemeMode::dark, Brightness::dark},
                                std::pair{NeuThemeMode::light, Brightness::light},
                                std::pair{NeuThemeMode::dark, Brightness::dark}}) {
    themes.apply(buildTheme(Brightness::light), buildTheme(Brightness::dark), mode);
    EXPECT_EQ(themes.current().brightness, expected);
    const Neu& palette = Neu::of(box);
    EXPECT_EQ(palette, expected == Brightness::dark ? Neu::dark() : Neu::light());
    // The change is animated; it ends on the new theme's background.
    EXPECT_TRUE(test::runLoopUntil([&] { return background() == toRgba(palette.background); }));
  }
}

TEST(NeuThemes, SystemModeFollowsGtkWhenNoPortalAnswers) {
  NeuThemes& themes = NeuThemes::install();
  test::runTask(settled(&themes.system()));
  themes.apply(buildTheme(Brightness::light), buildTheme(Brightness::dark), NeuThemeMode::system);
  int changes = 0;
  sigc::connection counting = themes.signalChanged().connect([&] { ++changes; });
  for (bool dark : {true, false, true, false}) {
    preferDark(dark);
    EXPECT_TRUE(test::runLoopUntil([&] {
      return themes.current().brightness == (dark ? Brightness::dark : Brightness::light);
    }));
  }
  EXPECT_EQ(changes, 4);
  counting.disconnect();
}

TEST(SystemColorScheme, ReadsAndFollowsThePortal) {
  preferDark(false);
  struct Case {
    bool withReadOne;
    guint32 initial;
    Brightness expected;
  };
  const Case cases[] = {
      {true, 1, Brightness::dark},
      {true, 2, Brightness::light},
      {false, 1, Brightness::dark},
      // No preference: GTK's setting decides.
      {true, 0, Brightness::light},
  };
  for (const Case& c : cases) {
    FakePortal portal(c.initial, c.withReadOne);
    SystemColorScheme scheme;
    test::runTask(settled(&scheme));
    EXPECT_EQ(scheme.brightness(), c.expected) << c.initial << " " << c.withReadOne;

    int changes = 0;
    sigc::connection counting = scheme.signalChanged().connect([&] { ++changes; });
    Brightness other = c.expected == Brightness::dark ? Brightness::light : Brightness::dark;
    portal.change(other == Brightness::dark ? 1 : 2);
    EXPECT_TRUE(test::runLoopUntil([&] { return scheme.brightness() == other; }));
    EXPECT_EQ(changes, 1);
    counting.disconnect();
  }
}

TEST(SystemColorScheme, WithoutPortalSettlesOnGtkSetting) {
  preferDark(true);
  SystemColorScheme scheme;
  test::runTask(settled(&scheme));
  EXPECT_EQ(scheme.brightness(), Brightness::dark);
  preferDark(false);
  EXPECT_EQ(scheme.brightness(), Brightness::light);
}
