// Every element of the kit on one page, drawn in the light and the dark theme, for a person to
// look at (./dev screenshots).

#include <gtest/gtest.h>

#include <filesystem>

#include <gtkmm/label.h>
#include <gtkmm/switch.h>

#include "support/run_task.h"
#include "support/ui_session.h"
#include "ui/button.h"
#include "ui/field.h"
#include "ui/flag.h"
#include "ui/label.h"
#include "ui/progress.h"
#include "ui/surface.h"
#include "ui/theme.h"
#include "ui/toast.h"

using namespace zolvo;
using namespace zolvo::ui;

namespace {

Gtk::Label& text(const Glib::ustring& content, const char* role = "fg", double size = 15) {
  auto* label = Gtk::manage(new Gtk::Label(content));
  label->get_style_context()->add_class(role);
  label->set_xalign(0);
  setTextStyle(*label, {.size = size});
  return *label;
}

template <class W, class... A>
W& make(A&&... args) {
  return *Gtk::manage(new W(std::forward<A>(args)...));
}

class Gallery : public Gtk::Box {
 public:
  Gallery() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 40) {
    set_border_width(32);
    // Room at the top for the toast.
    set_margin_top(200);
    auto& left = make<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 20);
    auto& right = make<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 20);
    pack_start(left, true, true);
    pack_start(right, true, true);

    // Header: icon buttons.
    auto& header = make<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    header.pack_start(text("ZOLVO VPN", "fg", 15), true, true);
    for (const char* icon : {"south_east", "refresh", "brightness_auto", "logout"}) {
      header.pack_start(make<NeuIconButton>(
                            icon, [] {}, "Обновить"),
                        false, false);
    }
    left.pack_start(header, false, false);

    // Power button: raised circle, pressed-in circle, accent disc.
    auto& disc =
        make<NeuBox>(NeuBoxStyle{.shape = NeuShape::circle, .gradient = NeuGradient::accent});
    disc.set_size_request(104, 104);
    auto& power = make<NeuIcon>("power_settings_new", 48);
    power.get_style_context()->add_class("on-accent");
    disc.pack_start(power, true, true);
    auto& inset =
        make<NeuInset>(disc, NeuInsetStyle{.depth = 6, .padding = Insets::all(22), .circle = true});
    auto& outer = make<NeuBox>(
        inset, NeuBoxStyle{.depth = 16, .padding = Insets::all(26), .shape = NeuShape::circle});
    outer.set_halign(Gtk::ALIGN_CENTER);
    left.pack_start(outer, false, false);
    auto& state = make<NeuLabel>("Подключено", 16);
    left.pack_start(state, false, false);

    // A tile.
    auto& tileRow = make<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
    auto& tileInset =
        make<NeuInset>(make<CountryFlagIcon>("nl", 18),
                       NeuInsetStyle{.radius = 12, .depth = 3, .padding = Insets::all(10)});
    tileRow.pack_start(tileInset, false, false);
    auto& tileText = make<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    auto& caption = make<NeuLabel>("Сервер", 10);
    caption.set_xalign(0);
    tileText.pack_start(caption, false, false);
    tileText.pack_start(text("Амстердам · VLESS Reality"), false, false);
    tileRow.pack_start(tileText, true, true);
    auto& chevron = make<NeuIcon>("chevron_right", 20);
    chevron.get_style_context()->add_class("muted");
    tileRow.pack_start(chevron, false, false);
    left.pack_start(make<NeuButton>(
                        tileRow, [] {}, NeuButtonStyle{.radius = 20, .padding = {18, 16, 18, 16}}),
                    false, false);

    // Subscription card with progress.
    auto& card = make<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    card.pack_start(make<NeuLabel>("Подписка", 10), false, false);
    card.pack_start(text("Премиум", "fg", 18), false, false);
    card.pack_start(text("до 05.03.2026", "muted", 14), false, false);
    card.pack_start(make<NeuLabel>("Трафик", 10), false, false);
    card.pack_start(make<NeuProgress>(0.62), false, false);
    left.pack_start(
        make<NeuBox>(card, NeuBoxStyle{.radius = 20, .depth = 6, .padding = Insets::all(20)}),
        false, false);

    // Fields.
    right.pack_start(make<NeuField>(NeuFieldOptions{.hint = "Логин", .icon = "person"}), false,
                     false);
    auto& password =
        make<NeuField>(NeuFieldOptions{.hint = "Пароль", .password = true, .icon = "lock"});
    password.setText("paroL1!");
    right.pack_start(password, false, false);
    auto& shown =
        make<NeuField>(NeuFieldOptions{.hint = "Новый пароль", .password = true, .icon = "key"});
    shown.setText("visible text");
    shown.passwordInput()->toggleVisible();
    right.pack_start(shown, false, false);
    right.pack_start(make<NeuField>(NeuFieldOptions{.hint = "Адрес сервера", .icon = "link"}),
                     false, false);
    right.pack_start(make<NeuField>(NeuFieldOptions{.hint = "domain:example.org\ngeosite:google",
                                                    .minLines = 3,
                                                    .maxLines = 8,
                                                    .monospace = true}),
                     false, false);

    // Buttons: accent, plain, disabled accent and plain.
    auto& buttons = make<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
    buttons.set_homogeneous(true);
    buttons.pack_start(make<NeuButton>(
        text("ВОЙТИ", "on-accent"), [] {},
        NeuButtonStyle{.radius = 28, .padding = Insets::all(16), .accent = true}));
    buttons.pack_start(make<NeuButton>(
        make<Gtk::Label>("СБРОСИТЬ"), [] {},
        NeuButtonStyle{.radius = 28, .padding = Insets::all(16)}));
    right.pack_start(buttons, false, false);
    auto& disabled = make<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
    disabled.set_homogeneous(true);
    disabled.pack_start(
        make<NeuButton>(make<Gtk::Label>("ОБНОВИТЬ"), nullptr,
                        NeuButtonStyle{.radius = 28, .padding = Insets::all(16), .accent = true}));
    disabled.pack_start(make<NeuButton>(make<Gtk::Label>("СОХРАНИТЬ"), nullptr,
                                        NeuButtonStyle{.radius = 28, .padding = Insets::all(16)}));
    right.pack_start(disabled, false, false);

    // Switch, flags and the globe, accent text.
    auto& row = make<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    row.pack_start(text("Блокировать рекламу"), true, true);
    auto& on = make<Gtk::Switch>();
    on.set_active(true);
    row.pack_start(on, false, false);
    row.pack_start(make<Gtk::Switch>(), false, false);
    right.pack_start(
        make<NeuBox>(row, NeuBoxStyle{.radius = 20, .depth = 6, .padding = {18, 14, 18, 14}}),
        false, false);
    auto& flags = make<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    for (const char* code : {"de", "nl", "fi", "us", "jp", "", "zz"}) {
      flags.pack_start(make<CountryFlagIcon>(code, 22), false, false);
    }
    flags.pack_start(text("Неверный логин или пароль", "accent-text"), false, false);
    right.pack_start(flags, false, false);
  }
};

}  // namespace

TEST(KitScreenshots, Kit) {
  NeuThemes& themes = NeuThemes::install();
  NeuToastHost host;
  Gallery gallery;
  host.add(gallery);
  test::KitWindow window(host, 1100, 1000);
  showNeuToast(gallery, "Пароль изменён. На других устройствах нужно войти заново.");
  for (auto [mode, name] :
       {std::pair{NeuThemeMode::light, "kit-light"}, std::pair{NeuThemeMode::dark, "kit-dark"}}) {
    themes.apply(buildTheme(Brightness::light), buildTheme(Brightness::dark), mode);
    // Past the theme's transition.
    test::runLoopFor(std::chrono::milliseconds(400));
    test::settle();
    std::string path = test::saveArtifact(test::render(window), name);
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }
}
