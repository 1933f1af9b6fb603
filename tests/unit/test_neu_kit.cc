// The kit's elements on a real display: what they draw, and how they react to real input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <X11/keysym.h>
#include <gtkmm/label.h>

#include "support/run_task.h"
#include "support/ui_session.h"
#include "ui/assets.h"
#include "ui/button.h"
#include "ui/field.h"
#include "ui/flag.h"
#include "ui/label.h"
#include "ui/picture_sizes.h"
#include "ui/progress.h"
#include "ui/surface.h"
#include "ui/theme.h"
#include "ui/toast.h"

using namespace zolvo;
using namespace zolvo::ui;

namespace {

// Whether anything was drawn around the widget, in the margin of `image`.
bool drawsOutside(const Cairo::RefPtr<Cairo::ImageSurface>& image, int margin) {
  // Checks every pixel of the image and skips the widget's own area. With an image 120 wide and a
  // margin of 20, columns 20 to 99 are inside.
  for (int x = 0; x < image->get_width(); ++x) {
    for (int y = 0; y < image->get_height(); ++y) {
      bool inside = x >= margin && y >= margin && x < image->get_width() - margin &&
                    y < image->get_height() - margin;
      // Any alpha above zero counts, so even the faintest edge of a shadow is found.
      if (!inside && test::alpha(test::pixel(image, x, y)) > 0) return true;
    }
  }
  return false;
}

// The button must already be in a shown window, as it has no event window before it is realized.
// No cursor of its own is reported as GDK_ARROW, so tests compare a single value.
GdkCursorType cursorOf(Gtk::Button& button) {
  GdkCursor* cursor = gdk_window_get_cursor(gtk_button_get_event_window(button.gobj()));
  return cursor == nullptr ? GDK_ARROW : gdk_cursor_get_cursor_type(cursor);
}

}  // namespace

TEST(NeuBox, DepthZeroCastsNoShadow) {
  NeuBox flat({.radius = 12, .depth = 0});
  NeuBox raised({.radius = 12, .depth = 6});
  Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 40);
  for (NeuBox* box : {&flat, &raised}) {
    box->set_size_request(80, 50);
    row.pack_start(*box, false, false);
  }
  // The border of 30 and the spacing of 40 leave each box more than the 20 pixels of margin that
  // are rendered around it.
  row.set_border_width(30);
  test::KitWindow window(row);
  EXPECT_FALSE(drawsOutside(test::render(flat, 20), 20));
  // The raised box is the counter-check: it shows that a shadow would be found if the flat box
  // cast one.
  EXPECT_TRUE(drawsOutside(test::render(raised, 20), 20));
}

TEST(NeuBox, CircleIgnoresRadius) {
  // The two styles differ only in shape, so a difference in the corner pixel comes from the circle
  // and not from the radius or the fill.
  const NeuBoxStyle styles[] = {
      {.radius = 4, .gradient = NeuGradient::accent},
      {.radius = 4, .shape = NeuShape::circle, .gradient = NeuGradient::accent},
  };
  Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 20);
  NeuBox rectangle(styles[0]);
  NeuBox circle(styles[1]);
  for (NeuBox* box : {&rectangle, &circle}) {
    box->set_size_request(60, 60);
    row.pack_start(*box, false, false);
  }
  test::KitWindow window(row);
  // (6, 6) lies inside a corner of radius 4 but outside a circle of diameter 60.
  EXPECT_EQ(test::alpha(test::pixel(test::render(rectangle), 6, 6)), 255u);
  // The middle of this pixel is 23.5 from the centre on both axes, about 33.2 in all against a
  // radius of 30, so not even the smoothed edge reaches it.
  EXPECT_EQ(test::alpha(test::pixel(test::render(circle), 6, 6)), 0u);
  EXPECT_EQ(test::alpha(test::pixel(test::render(circle), 30, 30)), 255u);
}

TEST(NeuInset, CircleOnARectangleUsesHalfTheShorterSide) {
  NeuInset circle({.radius = 4, .depth = 3, .circle = true});
  NeuInset square({.radius = 0, .depth = 3});
  Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 20);
  for (NeuInset* inset : {&circle, &square}) {
    inset->set_size_request(40, 60);
    // Keeps the inset at its requested height of 60 if the row is given more, since the pixel
    // positions below rely on 40 by 60.
    inset->set_valign(Gtk::ALIGN_START);
    row.pack_start(*inset, false, false);
  }
  test::KitWindow window(row);
  auto round = test::render(circle);
  auto plain = test::render(square);
  ASSERT_EQ(round->get_width(), 40);
  ASSERT_EQ(round->get_height(), 60);
  // Corner radius 20: (2, 5) is cut away, the middle of the left edge is not.
  EXPECT_EQ(test::alpha(test::pixel(round, 2, 5)), 0u);
  // With a corner radius of 20 the left edge is straight from y = 20 to y = 40, so row 30 is
  // filled right up to the side. The next line checks the middle of the top in the same way.
  EXPECT_EQ(test::alpha(test::pixel(round, 1, 30)), 255u);
  EXPECT_EQ(test::alpha(test::pixel(round, 20, 1)), 255u);
  // The square inset has no rounding, so the same pixel is painted there and its absence above is
  // due to the corner.
  EXPECT_EQ(test::alpha(test::pixel(plain, 2, 5)), 255u);
}

TEST(NeuButton, PressShowsThePressedLookAndATapRunsTheAction) {
  // Captured by reference in the action, so it is declared before the button and outlives it.
  int taps = 0;
  Gtk::Label text("ВОЙТИ");
  NeuButton button(text, [&] { ++taps; },
                   {.radius = 28, .padding = Insets::all(16), .accent = true});
  test::KitWindow window(button);
  EXPECT_TRUE(button.enabled());
  EXPECT_EQ(cursorOf(button), GDK_HAND2);

  test::pointerTo(button, 20, 20);
  test::pointerButton(true);
  // Read between press and release, the only time when the pressed look can be told from the
  // released one.
  EXPECT_TRUE(button.pressed());
  test::pointerButton(false);
  EXPECT_FALSE(button.pressed());
  EXPECT_EQ(taps, 1);
}

TEST(NeuButton, MovingAwayCancelsTheTap) {
  int taps = 0;
  Gtk::Label text("СОХРАНИТЬ");
  Gtk::Box room(Gtk::ORIENTATION_VERTICAL);
  // The room around the button lets the pointer leave it without leaving the window: (-40, -40)
  // from the button is still 20 inside the box.
  room.set_border_width(60);
  NeuButton button(text, [&] { ++taps; }, {.radius = 20, .padding = Insets::all(16)});
  room.pack_start(button, false, false);
  test::KitWindow window(room);

  test::pointerTo(button, 10, 10);
  test::pointerButton(true);
  ASSERT_TRUE(button.pressed());
  test::pointerTo(button, -40, -40);
  EXPECT_FALSE(button.pressed()) << "back to the released look";
  // The release happens away from the button, which is what must keep the action from running.
  test::pointerButton(false);
  EXPECT_FALSE(button.pressed());
  EXPECT_EQ(taps, 0);
}

TEST(NeuButton, WithoutActionIsDisabled) {
  Gtk::Label text("ВОЙТИ");
  // A null action is all that disables the button; the style has no say in it.
  NeuButton button(text, nullptr, {.radius = 28, .padding = Insets::all(16), .accent = true});
  test::KitWindow window(button);
  EXPECT_FALSE(button.enabled());
  EXPECT_FALSE(button.is_sensitive());
  EXPECT_EQ(cursorOf(button), GDK_ARROW);
  test::pointerTo(button, 20, 20);
  test::pointerButton(true);
  // The pointer really goes down on the button here, so this covers input and not just the
  // sensitivity flag.
  EXPECT_FALSE(button.pressed()) << "pressing a disabled button changes nothing";
  test::pointerButton(false);

  // Enabled again: the hand is back and a tap runs the action.
  int taps = 0;
  // Setting an action on the live button enables it in place, with no new widget and no new
  // window.
  button.setOnPressed([&] { ++taps; });
  EXPECT_EQ(cursorOf(button), GDK_HAND2);
  test::click(button);
  EXPECT_EQ(taps, 1);
}

namespace {

// WCAG's contrast ratio of two opaque colours.
double contrast(const Gdk::RGBA& a, const Gdk::RGBA& b) {
  auto luminance = [](const Gdk::RGBA& c) {
    auto linear = [](double v) {
      // Undoes the sRGB curve, which is a straight line near black and a power above it, because
      // luminance is a sum of linear light.
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so white has luminance 1 and black 0.
    return 0.2126 * linear(c.get_red()) + 0.7152 * linear(c.get_green()) +
           0.0722 * linear(c.get_blue());
  };
  double la = luminance(a);
  double lb = luminance(b);
  // The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
  // give 1, black on white 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

TEST(NeuButton, DisabledTextIsMutedAndReadableOnAccentButtonsInBothThemes) {
  Gtk::Label plainText("СБРОСИТЬ");
  Gtk::Label accentText("СОХРАНИТЬ");
  NeuButton plain(plainText, nullptr, {.radius = 20});
  NeuButton accent(accentText, nullptr, {.radius = 20, .accent = true});
  Gtk::Box row;
  row.pack_start(plain);
  row.pack_start(accent);
  test::KitWindow window(row);
  auto colourOf = [](Gtk::Widget& w) {
    return w.get_style_context()->get_color(w.get_state_flags());
  };
  auto& themes = NeuThemes::install();
  for (auto brightness : {Brightness::light, Brightness::dark}) {
    themes.apply(buildTheme(Brightness::light), buildTheme(Brightness::dark),
                 brightness == Brightness::light ? NeuThemeMode::light : NeuThemeMode::dark);
    const Neu& palette = buildTheme(brightness).palette;
    EXPECT_TRUE(test::runLoopUntil([&] { return colourOf(plainText) == toRgba(palette.muted); }));
    // Past the colour transition: the colour a button gets that is made in this theme, with
    // nothing to change from.
    Gtk::Label freshText("СОХРАНИТЬ");
    NeuButton fresh(freshText, nullptr, {.radius = 20, .accent = true});
    const Gdk::RGBA settled = colourOf(freshText);
    EXPECT_TRUE(test::runLoopUntil([&] { return colourOf(accentText) == settled; }))
        << colourOf(accentText).to_string() << " " << settled.to_string();
    Gdk::RGBA text = colourOf(accentText);
    Gdk::RGBA background = toRgba(palette.background);
    EXPECT_GE(contrast(text, background), 4.5) << text.to_string();
    EXPECT_NE(text, toRgba(0xFFFFFFFF)) << "white on the window's colour";
    EXPECT_NE(text, toRgba(accentColor)) << "the same as a live accent text";
  }
  themes.apply(buildTheme(Brightness::light), buildTheme(Brightness::dark), NeuThemeMode::light);
}

// Every character outside ASCII in the client's sources: its texts' letters, dashes, dots,
// arrows and the cascade's chain.
Glib::ustring charactersOfTheTexts() {
  // A set keeps each character once, however often the sources use it, and gives them back in code
  // point order.
  std::set<gunichar> seen;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ZOLVO_SOURCE_DIR "/app")) {
    auto extension = entry.path().extension();
    if (extension != ".cc" && extension != ".h") continue;
    std::ifstream file(entry.path());
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Iterating a Glib::ustring gives whole code points; over the plain string it would give the
    // single bytes of each UTF-8 sequence. Comments in the sources are read as well, so their
    // characters need a glyph too.
    Glib::ustring characters(text);
    for (gunichar c : characters) {
      if (c >= 0x80) seen.insert(c);
    }
  }
  Glib::ustring all;
  for (gunichar c : seen) all += c;
  return all;
}

TEST(Fonts, EveryCharacterTheTextsUseHasAGlyph) {
  Glib::ustring characters = charactersOfTheTexts();
  // Guards the check below, which would pass on an empty string if the sources were not found or
  // not decoded.
  ASSERT_TRUE(characters.find(U'⛓') != Glib::ustring::npos) << "the cascade's chain";
  Gtk::Label label(characters);
  test::KitWindow window(label);
  auto layout = label.get_layout();
  // Pango counts the characters that none of the available fonts can draw, so fallback fonts are
  // allowed and only a character with no font at all fails.
  EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout->gobj()), 0)
      << "a font is missing for some of: " << characters;
}

TEST(NeuIconButton, CarriesItsTooltipAndMutedIcon) {
  int taps = 0;
  NeuIconButton button(
      "refresh", [&] { ++taps; }, "Обновить");
  test::KitWindow window(button);
  EXPECT_EQ(button.get_tooltip_text(), "Обновить");
  // The button has no text of its own, so its tooltip also has to serve as its accessible name.
  EXPECT_EQ(button.get_accessible()->get_name(), "Обновить");
  EXPECT_EQ(button.icon().name(), "refresh");
  EXPECT_TRUE(button.icon().get_style_context()->has_class("muted"));
  test::click(button);
  EXPECT_EQ(taps, 1);
}

TEST(NeuLabel, ShowsItsTextInCapitals) {
  // The cases cover Cyrillic, Latin, and characters without a capital form, such as the ellipsis
  // and the digit, which must come through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"Подписка", "ПОДПИСКА"}, {"Подключение…", "ПОДКЛЮЧЕНИЕ…"}, {"Трафик v2", "ТРАФИК V2"}};
  for (const auto& [text, shown] : cases) {
    NeuLabel label(text, 10);
    // The capitals are in the label's text itself, not only in its styling.
    EXPECT_EQ(label.get_text(), shown);
    EXPECT_TRUE(label.get_style_context()->has_class("neulabel"));
  }
}

TEST(NeuProgress, ValueIsClampedToTheTrack) {
  // Each pair is a value and the width it gives on a track of 200: 0.25 gives 50, 1.7 stops at 200
  // and -0.2 at 0. NaN compares false with any bound, so plain clamping would let it through; it
  // must give 0.
  const std::pair<double, double> cases[] = {{1.7, 200}, {-0.2, 0}, {0.25, 50},
                                             {1, 200},   {0, 0},    {std::nan(""), 0}};
  for (const auto& [value, width] : cases) {
    EXPECT_DOUBLE_EQ(NeuProgressBar::barWidth(200, value), width) << value;
  }

  NeuProgress full(1.7);
  NeuProgress empty(-0.2);
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL, 20);
  for (NeuProgress* p : {&full, &empty}) {
    p->set_size_request(206, -1);
    column.pack_start(*p, false, false);
  }
  test::KitWindow window(column);
  auto drawn = [](NeuProgress& progress, int x) {
    // bar() hands out a const reference, while rendering needs a widget it may draw.
    auto image = test::render(const_cast<NeuProgressBar&>(progress.bar()));
    return test::pixel(image, x, image->get_height() / 2);
  };
  // The right end of a full bar is purple; an empty bar draws nothing.
  unsigned right = drawn(full, full.bar().get_allocated_width() - 4);
  // The lowest byte of the pixel is blue and the next one green. More blue than green fits purple,
  // and an undrawn pixel, all zero, fails.
  EXPECT_GT(right & 0xFF, (right >> 8) & 0xFF) << std::hex << right;
  EXPECT_EQ(test::alpha(drawn(empty, 4)), 0u);
}

// The build rasterises every SVG of the assets at each size and scale the kit draws; a size
// it does not list has no picture, and a larger scale takes the largest.
TEST(Pictures, EveryIconAndFlagIsThereAtEachSizeAndScale) {
  // The flag beside each folder selects both the list of sizes to try and the rule for the
  // expected width.
  const std::pair<const char*, bool> folders[] = {{"icons", false}, {"flags/4x3", true}};
  for (const auto& [folder, flags] : folders) {
    int svgs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::string(ZOLVO_SOURCE_DIR "/app/assets/") + folder)) {
      if (entry.path().extension() != ".svg") continue;
      ++svgs;
      // The asset's name is its path below the assets folder without the extension, such as
      // "icons/check".
      const std::string name = std::string(folder) + "/" + entry.path().stem().string();
      for (int size : flags ? std::vector<int>(std::begin(kFlagHeights), std::end(kFlagHeights))
                            : std::vector<int>(std::begin(kIconSizes), std::end(kIconSizes))) {
        for (int scale : {1, 2, 3}) {
          cairo_surface_t* picture = pictureAsset(name, size, scale);
          ASSERT_NE(picture, nullptr) << name << " " << size << " " << scale;
          // Pictures exist up to scale 2, so scale 3 is expected to return the same pixels as 2: a
          // size of 20 gives 20, 40 and 40.
          const int pixels = std::min(scale, 2);
          EXPECT_EQ(cairo_image_surface_get_width(picture),
                    (flags ? flagBoxWidth(size) : size) * pixels)
              << name;
          EXPECT_EQ(cairo_image_surface_get_height(picture), size * pixels) << name;
        }
      }
    }
    // Without this, a folder with no SVG in it would pass with nothing checked.
    EXPECT_GT(svgs, 0) << folder;
  }
  // Sizes are matched exactly: neither 19 nor 20.5 is rounded to a listed one. As with an unknown
  // name, the answer is null rather than some other picture.
  EXPECT_EQ(pictureAsset("icons/check", 19, 1), nullptr);
  EXPECT_EQ(pictureAsset("icons/check", 20.5, 1), nullptr);
  EXPECT_EQ(pictureAsset("icons/no-such-icon", 20, 1), nullptr);
}

TEST(CountryFlagIcon, TwoLetterCodesWithAFlagShowItOthersTheGlobe) {
  // Spaces around a code and its case do not matter. Two letters are not enough, as "zz" and "xx"
  // show; a wrong length, a digit, dots or bytes that are not UTF-8 lead to the globe as well.
  const std::pair<const char*, bool> cases[] = {
      {" de ", true}, {"DE", true},  {"nl", true},  {"", false},   {"deu", false},
      {"zz", false},  {"xx", false}, {"..", false}, {"d1", false}, {"\xff\xfe", false},
  };
  for (const auto& [code, flag] : cases) {
    CountryFlagIcon icon(code, 18);
    EXPECT_EQ(icon.showsFlag(), flag) << code;
    int width = 0;
    int height = 0;
    // The size request is set on construction, so no window is needed to check it.
    icon.get_size_request(width, height);
    // A flag is 4:3, so a height of 18 gives a width of 24; the globe is square.
    EXPECT_EQ(width, flag ? 24 : 18) << code;
    EXPECT_EQ(height, 18) << code;
  }
  EXPECT_EQ(flagAsset(" de "), "flags/4x3/de");
}

TEST(CountryFlagIcon, GlobeIsDrawnInTheAccentColour) {
  CountryFlagIcon globe("", 22);
  CountryFlagIcon flag("de", 22);
  Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 10);
  row.pack_start(globe, false, false);
  row.pack_start(flag, false, false);
  test::KitWindow window(row);
  auto image = test::render(globe);
  bool accent = false;
  for (int x = 0; x < image->get_width(); ++x) {
    for (int y = 0; y < image->get_height(); ++y) {
      // One exact match is enough, since smoothed edges blend the colour and only fully covered
      // pixels keep it.
      if (test::pixel(image, x, y) == accentColor) accent = true;
    }
  }
  EXPECT_TRUE(accent);
  // The German flag: black at the top, gold at the bottom, and rounded corners.
  auto german = test::render(flag);
  // At a height of 22 each of the three stripes is a little over 7 high, so row 2 lies in the
  // first and row 21, the last row, in the third. Column 16 is clear of the rounded corners.
  unsigned top = test::pixel(german, 16, 2);
  unsigned bottom = test::pixel(german, 16, 21);
  // The largest of the three channels is below 16, so all of them are and the pixel is close to
  // black.
  EXPECT_LT(std::max({(top >> 16) & 0xFF, (top >> 8) & 0xFF, top & 0xFF}), 16u) << std::hex << top;
  EXPECT_EQ((bottom >> 16) & 0xFF, 0xFFu) << std::hex << bottom;
  EXPECT_GT((bottom >> 8) & 0xFF, 0xB0u) << std::hex << bottom;
  EXPECT_LT(bottom & 0xFF, 0x40u) << std::hex << bottom;
  // Some alpha is allowed in the corner because its edge is smoothed; farther along the same row
  // the flag must be fully opaque.
  EXPECT_LT(test::alpha(test::pixel(german, 0, 0)), 40u);
  EXPECT_EQ(test::alpha(test::pixel(german, 12, 0)), 255u);
}

TEST(NeuField, FrameFollowsTheLines) {
  struct Case {
    int minLines;
    int maxLines;
    double radius;
    double vertical;
  };
  // The third case starts at one line like the first but may grow to two, and gets the frame and
  // the text view of the second. So maxLines decides, not minLines.
  for (const Case& c : {Case{1, 1, 28, 2}, Case{3, 8, 18, 10}, Case{1, 2, 18, 10}}) {
    NeuField field({.hint = "geoip:ru", .minLines = c.minLines, .maxLines = c.maxLines});
    EXPECT_EQ(field.style().radius, c.radius);
    EXPECT_EQ(field.style().padding, Insets::symmetric(20, c.vertical));
    EXPECT_EQ(field.textView() != nullptr, c.maxLines >= 2);
  }
}

TEST(NeuField, EnterSubmitsASingleLineAndBreaksTheLineOfAnArea) {
  // Collects what the single-line field hands on; the area has no such callback, so an entry can
  // come only from the line.
  std::vector<Glib::ustring> submitted;
  NeuField line({.hint = "Логин", .icon = "person", .onSubmitted = [&](const Glib::ustring& t) {
                   submitted.push_back(t);
                 }});
  NeuField area({.hint = "domain:example.org", .minLines = 3, .maxLines = 8, .monospace = true});
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL, 20);
  column.pack_start(line, false, false);
  column.pack_start(area, false, false);
  test::KitWindow window(column);

  line.setText("anna");
  // Keys go to the focused widget, so each field takes the focus before its Enter.
  line.entry()->grab_focus();
  test::key(XK_Return);
  EXPECT_EQ(submitted, std::vector<Glib::ustring>{"anna"});

  area.setText("geosite:google");
  area.textView()->grab_focus();
  // With the cursor at the end, Enter adds the new line after the text and the "a" lands on it,
  // which gives "geosite:google\na".
  area.textView()->get_buffer()->place_cursor(area.textView()->get_buffer()->end());
  test::key(XK_Return);
  test::key(XK_a);
  EXPECT_EQ(area.text(), "geosite:google\na");
  // Still the one submission from before: Enter in the area did not reach the other field.
  EXPECT_EQ(submitted.size(), 1u);
}

TEST(NeuField, DisabledCannotBeEdited) {
  NeuField field({.hint = "Адрес сервера", .enabled = false});
  test::KitWindow window(field);
  EXPECT_FALSE(field.entry()->is_sensitive());
  // Changes the live field, so the entry it already has becomes editable.
  field.setEnabled(true);
  EXPECT_TRUE(field.entry()->is_sensitive());
}

TEST(NeuToast, ASecondToastReplacesTheFirstNearTheTop) {
  NeuToastHost host;
  Gtk::Label content("screen");
  host.add(content);
  test::KitWindow window(host, 480, 600);
  // Called with a widget inside the host, not the host itself. The second call follows at once,
  // before the first toast has had time to go away.
  showNeuToast(content, "Сохранено");
  showNeuToast(content, "Возвращены настройки по умолчанию");
  test::settle();
  ASSERT_NE(host.toast(), nullptr);
  EXPECT_EQ(host.toast()->message(), "Возвращены настройки по умолчанию");
  int toasts = 0;
  // Counts the host's direct children, internal ones included, so a first toast left in place
  // would show up as a second one.
  host.forall([&](Gtk::Widget& child) { toasts += dynamic_cast<NeuToast*>(&child) != nullptr; });
  EXPECT_EQ(toasts, 1);
  auto* toast = const_cast<NeuToast*>(host.toast());
  int x = 0;
  int y = 0;
  // Fails unless both widgets are realized in the same window, and then x and y would mean
  // nothing, hence the ASSERT.
  ASSERT_TRUE(toast->translate_coordinates(host, 0, 0, x, y));
  // The toast's margin, 16 from the sides with its bottom 200 below the top, lies within the
  // transparent room that its shadow needs.
  const int room = 28;
  // The allocation includes the shadow's room, so it starts at 16 - 28 = -12, left of the host's
  // edge. It is 448 + 56 = 504 wide and ends at 200 + 28 = 228.
  EXPECT_EQ(x + room, 16);
  EXPECT_EQ(toast->get_allocated_width() - 2 * room, 480 - 32);
  EXPECT_EQ(y + toast->get_allocated_height() - room, 200);
}
