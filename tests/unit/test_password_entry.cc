// The password entry: its shapes and caret as painted, and the entry on a real display.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <X11/keysym.h>
#include <cairomm/context.h>

#include "support/run_task.h"
#include "support/ui_session.h"
#include "ui/field.h"
#include "ui/password_shapes.h"
#include "ui/theme.h"

using namespace zolvo;
using namespace zolvo::ui;

namespace {

const Gdk::RGBA kInk("#000000");

Cairo::RefPtr<Cairo::ImageSurface> canvas(int width, int height) {
  return Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
}

Cairo::RefPtr<Cairo::ImageSurface> painted(const ShapesPainter& painter, int width, int height) {
  auto image = canvas(width, height);
  painter.paint(Cairo::Context::create(image), width, height);
  image->flush();
  return image;
}

// The shapes `kinds` drawn one after the other from the left edge, as expected.
Cairo::RefPtr<Cairo::ImageSurface> expected(const std::vector<int>& kinds, int width, int height) {
  auto image = canvas(width, height);
  auto cr = Cairo::Context::create(image);
  cr->set_source_rgb(0, 0, 0);
  for (size_t i = 0; i < kinds.size(); ++i) {
    drawShape(cr, kinds[i], kShapeStep * static_cast<double>(i), (height - kShapeCell) / 2);
  }
  image->flush();
  return image;
}

bool samePixels(const Cairo::RefPtr<Cairo::ImageSurface>& a,
                const Cairo::RefPtr<Cairo::ImageSurface>& b) {
  for (int y = 0; y < a->get_height(); ++y) {
    if (std::memcmp(a->get_data() + y * a->get_stride(), b->get_data() + y * b->get_stride(),
                    a->get_width() * 4) != 0) {
      return false;
    }
  }
  return true;
}

bool inked(const Cairo::RefPtr<Cairo::ImageSurface>& image, int x, int y) {
  return test::alpha(test::pixel(image, x, y)) > 128;
}

}  // namespace

TEST(PasswordShapes, CountsUserPerceivedCharacters) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},
      {"abc", 3},
      {"Пароль", 6},
      {"e\xcc\x81", 1},                         // e + combining acute accent
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 1},  // thumbs up + skin tone modifier
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 1},  // regional indicators D E
      {"a\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"
       "b",
       3},  // around the emoji
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(graphemeCount(text), count) << text;
}

TEST(PasswordShapes, LayoutKeepsTheLastCharactersThatFit) {
  struct Case {
    int count;
    double width;
    int slots;
    int first;
    double caretX;
  };
  const Case cases[] = {
      {3, 400, 17, 0, 66},  // caret after the third shape: 64.5 to 66.1
      {9, 140, 6, 3, 132},  // only the 4th to the 9th
      {1, 20, 1, 0, 22},    // one shape even where none fits
      {5, 0, 1, 4, 22},    {0, 400, 17, 0, 0},
  };
  for (const Case& c : cases) {
    ShapesLayout layout = ShapesLayout::of(c.count, c.width, 52);
    EXPECT_EQ(layout.slots, c.slots) << c.count << "/" << c.width;
    EXPECT_EQ(layout.first, c.first) << c.count << "/" << c.width;
    EXPECT_DOUBLE_EQ(layout.caretX, c.caretX) << c.count << "/" << c.width;
    EXPECT_DOUBLE_EQ(layout.y, (52 - 17) / 2.0);
  }
}

TEST(PasswordShapes, RegularPolygonsStartStraightAboveTheCentre) {
  auto star = regularPolygon(12, 7.48, -M_PI / 2, 6.12);
  ASSERT_EQ(star.size(), 24u);
  EXPECT_NEAR(star[0].x, 8.5, 1e-9);
  EXPECT_NEAR(star[0].y, 8.5 - 7.48, 1e-9);
  EXPECT_NEAR(std::hypot(star[1].x - 8.5, star[1].y - 8.5), 6.12, 1e-9);
  EXPECT_EQ(regularPolygon(5, 7.48, -M_PI / 2).size(), 5u);
  EXPECT_EQ(regularPolygon(8, 7.48, -M_PI / 2).size(), 8u);
}

TEST(PasswordShapes, ShapesFillTheirCells) {
  struct Probe {
    int kind;
    int x;
    int y;
    bool filled;
  };
  const Probe probes[] = {
      {0, 8, 8, true}, {0, 1, 8, true},   {0, 8, 15, true}, {0, 0, 0, false},   // four-leaf
      {1, 8, 8, true}, {1, 8, 16, false}, {1, 1, 4, false},                     // triangle
      {2, 8, 8, true}, {2, 1, 1, false},  {2, 16, 8, true},                     // disc
      {3, 8, 8, true}, {3, 8, 0, true},   {3, 0, 0, false},                     // star
      {4, 8, 8, true}, {4, 0, 0, false},                                        // octagon
      {5, 8, 8, true}, {5, 8, 1, false},  {5, 0, 8, true},  {5, 8, 15, false},  // bar
      {6, 8, 8, true}, {6, 0, 16, false},                                       // pentagon
  };
  for (const Probe& p : probes) {
    auto image = expected({p.kind}, 17, 17);
    EXPECT_EQ(inked(image, p.x, p.y), p.filled) << p.kind << " at " << p.x << "," << p.y;
  }
}

TEST(PasswordShapes, ThreeCharactersWithTheCaretAfterThem) {
  auto image = painted({.count = 3, .colour = kInk, .caret = true}, 300, 52);
  auto shapes = expected({0, 1, 2}, 300, 52);
  double y = (52 - 17) / 2.0;
  // The caret covers 64.5 to 66.1 and y − 2 to y + 19.
  for (int row : {static_cast<int>(y) - 1, static_cast<int>(y) + 8, static_cast<int>(y) + 18}) {
    EXPECT_TRUE(inked(image, 65, row)) << row;
    EXPECT_FALSE(inked(image, 63, row)) << row;
    EXPECT_FALSE(inked(image, 67, row)) << row;
  }
  auto withoutCaret = painted({.count = 3, .colour = kInk, .caret = false}, 300, 52);
  EXPECT_TRUE(samePixels(withoutCaret, shapes));
}

TEST(PasswordShapes, ShapesCycleAndScrollWithTheText) {
  EXPECT_TRUE(samePixels(painted({.count = 8, .colour = kInk}, 400, 52),
                         expected({0, 1, 2, 3, 4, 5, 6, 0}, 400, 52)));
  // 140 wide: six slots; nine characters show the 4th to the 9th, starting with shape 3.
  EXPECT_TRUE(samePixels(painted({.count = 9, .colour = kInk}, 140, 52),
                         expected({3, 4, 5, 6, 0, 1}, 140, 52)));
  // 20 wide: only the last character's shape.
  EXPECT_TRUE(samePixels(painted({.count = 5, .colour = kInk}, 20, 52), expected({4}, 20, 52)));
}

TEST(PasswordShapes, RepaintsOnlyWhenTheDrawingChanges) {
  ShapesPainter base{.count = 3, .colour = kInk, .caret = true};
  EXPECT_FALSE(base.shouldRepaint(base));
  EXPECT_TRUE((ShapesPainter{.count = 4, .colour = kInk, .caret = true}).shouldRepaint(base));
  EXPECT_TRUE((ShapesPainter{.count = 3, .colour = Gdk::RGBA("#ffffff"), .caret = true})
                  .shouldRepaint(base));
  EXPECT_TRUE((ShapesPainter{.count = 3, .colour = kInk, .caret = false}).shouldRepaint(base));
}

class PasswordField : public ::testing::Test {
 protected:
  PasswordField()
      : field({.hint = "Пароль",
               .password = true,
               .icon = "lock",
               .onSubmitted = [this](const Glib::ustring& text) { submitted.push_back(text); }}),
        window(field) {}

  PasswordInput& input() { return *field.passwordInput(); }

  std::vector<Glib::ustring> submitted;
  NeuField field;
  test::KitWindow window;
};

TEST_F(PasswordField, EmptyTextShowsTheHintAndNoShapes) {
  EXPECT_FALSE(input().shapes().get_visible());
  EXPECT_EQ(input().hint().get_text(), "Пароль");
  EXPECT_TRUE(input().hint().get_mapped());
  // Still there with the focus, gone with the first character.
  input().entry().grab_focus();
  test::settle();
  EXPECT_TRUE(input().hint().get_mapped());
  input().entry().set_text("x");
  EXPECT_FALSE(input().hint().get_visible());
  input().entry().set_text("");
  EXPECT_TRUE(input().hint().get_visible());
  EXPECT_FALSE(input().entry().get_visibility());
  EXPECT_EQ(field.style().radius, 28);
  EXPECT_EQ(field.style().padding, (Insets{20, 2, 6, 2}));
}

TEST_F(PasswordField, TypedCharactersBecomeShapesInTheForeground) {
  field.setText(
      "e\xcc\x81"
      "ab");
  EXPECT_TRUE(input().shapes().get_visible());
  EXPECT_EQ(input().shapes().painter().count, 3);
  EXPECT_EQ(input().shapes().painter().colour, toRgba(Neu::of(field).foreground));
  EXPECT_TRUE(input().entry().get_style_context()->has_class("pw-hidden"));
  EXPECT_EQ(field.text(),
            "e\xcc\x81"
            "ab");
}

TEST_F(PasswordField, CaretBlinksOnlyWithFocus) {
  field.setText("abc");
  window.unset_focus();
  test::settle();
  EXPECT_FALSE(input().shapes().painter().caret);

  input().entry().grab_focus();
  // With the focus the caret comes and goes; each state shows within a blink second.
  EXPECT_TRUE(test::runLoopUntil([&] { return input().shapes().painter().caret; }));
  EXPECT_TRUE(test::runLoopUntil([&] { return !input().shapes().painter().caret; }));
  EXPECT_TRUE(test::runLoopUntil([&] { return input().shapes().painter().caret; }));

  window.unset_focus();
  test::settle();
  EXPECT_FALSE(input().shapes().painter().caret);
}

TEST_F(PasswordField, ToggleShowsTheClearTextAndHidesItAgain) {
  field.setText("secret");
  EXPECT_EQ(input().toggle().get_tooltip_text(), "Показать пароль");
  test::click(const_cast<Gtk::Button&>(input().toggle()));
  EXPECT_TRUE(input().passwordVisible());
  EXPECT_TRUE(input().entry().get_visibility());
  EXPECT_FALSE(input().shapes().get_visible());
  EXPECT_FALSE(input().entry().get_style_context()->has_class("pw-hidden"));
  EXPECT_EQ(input().toggle().get_tooltip_text(), "Скрыть пароль");

  test::click(const_cast<Gtk::Button&>(input().toggle()));
  EXPECT_FALSE(input().passwordVisible());
  EXPECT_TRUE(input().shapes().get_visible());
  EXPECT_EQ(input().toggle().get_tooltip_text(), "Показать пароль");
}

TEST_F(PasswordField, EnterSubmitsInBothModes) {
  field.setText("one");
  input().entry().grab_focus();
  test::key(XK_Return);
  input().toggleVisible();
  field.setText("two");
  test::key(XK_Return);
  EXPECT_EQ(submitted, (std::vector<Glib::ustring>{"one", "two"}));
}
