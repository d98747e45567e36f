// The GTK 3 renderer: mirrors the dialog engine's visible windows on a Linux
// desktop. GTK runs on one thread of its own; the engine tells it of every
// change (plat_UiSetObserver) and it rebuilds what changed. A person's
// clicks and typing become the same engine actions that scripts use
// (plat/ui.h), so they reach the dialog procedures through the messages
// real input makes: one input path.
#include <gtk/gtk.h>

#include <fcntl.h>
#include <unistd.h>

#include <plat/ui.h>
#include <win32/commctrl.h>
#include <win32/dialogs.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Mirror {
  GtkWidget *window = nullptr;  // top-level only
  GtkWidget *widget = nullptr;  // what stands for the engine window
  GtkWidget *fixed = nullptr;   // where its children go (dialogs, a program's own windows)
  GtkWidget *area = nullptr;    // where a program's own window paints, under its children
  GtkWidget *inner = nullptr;   // the list or text inside a scrolled control
  GtkWidget *none = nullptr;    // a radio button's hidden partner: checked when it is not
  PlatUiKind kind = PLAT_UI_OTHER;
  HWND top = nullptr;
  HWND parent = nullptr;
  std::string text;
  int rows = -1;
};

std::mutex g_mutex;
std::set<HWND> g_dirty;  // top-level windows to rebuild
std::set<HWND> g_gone;
bool g_scheduled = false;

// Only the GTK thread touches these.
std::map<HWND, Mirror> g_mirrors;
int g_updating = 0;  // engine state being copied in: widget signals are not input

// The faces the system's dialogs and texts name, and what stands in for them.
std::string installed_face(const std::string &face) {
  static const char *japanese[] = {"MS UI Gothic", "MS Gothic", "MS PGothic", "ＭＳ ゴシック", "ＭＳ Ｐゴシック",
                                   "ＭＳ ＵＩ Ｇｏｔｈｉｃ", "Meiryo", "メイリオ"};
  for (const char *j : japanese)
    if (face == j) return "IPAGothic";
  if (face == "Courier New" || face == "Terminal") return "DejaVu Sans Mono";
  if (face == "Times New Roman") return "DejaVu Serif, serif";
  // The system's sans faces are narrow ones: texts laid out for them fit their
  // boxes in a face of the same widths.
  return "Nimbus Sans, Liberation Sans, Arimo, DejaVu Sans, IPAGothic";
}

// The style of every widget of a dialog: its font, and no theme minimum,
// padding or margin that would make a control larger than the rectangle its
// template gives it. Given to each widget, not to the screen, so that two
// dialogs with different fonts each keep their own.
GtkCssProvider *dialog_style(const std::string &face, int points) {
  // GTK thread only; kept for the process and never destroyed: made after
  // the exit handler that stops the thread, it would go before that handler
  // runs, under a thread still drawing.
  static auto *cache = new std::map<std::string, GtkCssProvider *>;
  std::string key = face + "/" + std::to_string(points);
  GtkCssProvider *&p = (*cache)[key];
  if (p) return p;
  std::string css = "* { font-family: " + installed_face(face) + "; font-size: " + std::to_string(points) +
                    "pt; min-height: 0; min-width: 0; margin: 0; }\n"
                    "entry { padding: 0 2px; border-radius: 0; }\n"
                    "button { padding: 0 2px; }\n"
                    "checkbutton, radiobutton { padding: 0; }\n"
                    "check, radio { min-width: 11px; min-height: 11px; margin: 0 3px 0 0; padding: 0; }\n"
                    "frame > border { border-radius: 0; }\n"
                    "notebook > header > tabs > tab { padding: 1px 6px; }\n"
                    "notebook > header > tabs { margin: 0; }\n"
                    "treeview.view header button { padding: 0 3px; }\n"
                    "scrollbar slider { min-width: 6px; min-height: 6px; }\n"
                    "scrollbar button { min-width: 0; min-height: 0; padding: 0; }\n";
  p = gtk_css_provider_new();
  gtk_css_provider_load_from_data(p, css.c_str(), -1, nullptr);
  return p;
}

// The style given to a widget and to the widgets GTK made inside it (a
// button's label, a scrolled list's bars).
void apply_style(GtkWidget *w, GtkCssProvider *p) {
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(p),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (GTK_IS_CONTAINER(w)) {
    GList *kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList *k = kids; k; k = k->next) apply_style(GTK_WIDGET(k->data), p);
    g_list_free(kids);
  }
  if (GTK_IS_SCROLLED_WINDOW(w)) {
    if (GtkWidget *bar = gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(w))) apply_style(bar, p);
    if (GtkWidget *bar = gtk_scrolled_window_get_hscrollbar(GTK_SCROLLED_WINDOW(w))) apply_style(bar, p);
  }
}

// A text shown in a box of a fixed size: it never asks for more room than
// the box, it is cut at the box's edge with an ellipsis as the box has lines.
// Its natural width is held to the box's too: a window that cannot be
// resized takes its contents' natural size, and one long text would widen it.
void fit_label(GtkWidget *label, int width, int height) {
  if (!label || !GTK_IS_LABEL(label)) return;
  GtkLabel *l = GTK_LABEL(label);
  gtk_label_set_ellipsize(l, PANGO_ELLIPSIZE_END);
  PangoContext *pc = gtk_widget_get_pango_context(label);
  PangoFontMetrics *fm = pango_context_get_metrics(pc, nullptr, nullptr);
  int line = (pango_font_metrics_get_ascent(fm) + pango_font_metrics_get_descent(fm)) / PANGO_SCALE;
  // GTK counts a label's width in characters of this size.
  int glyph = std::max(pango_font_metrics_get_approximate_char_width(fm),
                       pango_font_metrics_get_approximate_digit_width(fm)) / PANGO_SCALE;
  pango_font_metrics_unref(fm);
  gtk_label_set_lines(l, std::max(1, height / std::max(1, line)));
  gtk_label_set_max_width_chars(l, std::max(1, width / std::max(1, glyph)));
}

// "&Talk" -> "_Talk"; "&&" is one "&".
std::string mnemonic(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (text[i] == '_') {
      out += "__";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Windows texts break lines with CR LF; Pango would draw the CR as a glyph.
std::string without_cr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

HWND hwnd_of(GtkWidget *w) { return static_cast<HWND>(g_object_get_data(G_OBJECT(w), "tlv-hwnd")); }

// ------------------------------------------------------------ input

void on_clicked(GtkButton *b, gpointer) {
  if (!g_updating) plat_UiClick(hwnd_of(GTK_WIDGET(b)), 0);
}

gboolean on_toggle_press(GtkWidget *w, GdkEventButton *ev, gpointer) {
  // Check boxes and radio buttons change only when the engine says so.
  if (ev->type == GDK_BUTTON_PRESS && ev->button == 1) plat_UiClick(hwnd_of(w), 0);
  return TRUE;
}

void on_insert(GtkEditable *e, gchar *text, gint, gint *, gpointer) {
  if (g_updating) return;
  plat_UiType(hwnd_of(GTK_WIDGET(e)), text, 0);
  g_signal_stop_emission_by_name(e, "insert-text");
}

void on_delete(GtkEditable *e, gint start, gint end, gpointer) {
  if (g_updating) return;
  std::string erase;
  for (gint i = start; i < end; ++i) erase += "\b";
  plat_UiType(hwnd_of(GTK_WIDGET(e)), erase.c_str(), 0);
  g_signal_stop_emission_by_name(e, "delete-text");
}

// Enter and Escape are the dialog's, as IsDialogMessage takes them on
// Windows; other keys go on to the focused widget (typing).
gboolean on_key(GtkWidget *w, GdkEventKey *ev, gpointer) {
  UINT vk = 0;
  if (ev->keyval == GDK_KEY_Return || ev->keyval == GDK_KEY_KP_Enter) vk = VK_RETURN;
  if (ev->keyval == GDK_KEY_Escape) vk = VK_ESCAPE;
  if (!vk) return FALSE;
  plat_UiKey(hwnd_of(w), vk, 0);
  return TRUE;
}

gboolean on_delete_event(GtkWidget *w, GdkEvent *, gpointer) {
  plat_UiClose(hwnd_of(w), 0);
  return TRUE;  // the engine decides whether the window goes
}

void observe(HWND hwnd, int what, void *);

// A tab clicked asks the engine for its page; the engine may refuse it, so
// the notebook is brought back to the engine's choice whatever it answers.
void on_switch_page(GtkNotebook *nb, GtkWidget *, guint index, gpointer) {
  if (g_updating) return;
  HWND tab = hwnd_of(GTK_WIDGET(nb));
  plat_UiPickTab(tab, static_cast<int>(index), 0);
  observe(tab, PLAT_UI_CHANGED, nullptr);
}

gboolean on_row_press(GtkWidget *w, GdkEventButton *ev, gpointer) {
  if (ev->button != 1) return FALSE;
  GtkTreePath *path = nullptr;
  if (gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(w), static_cast<gint>(ev->x), static_cast<gint>(ev->y), &path,
                                    nullptr, nullptr, nullptr)) {
    int row = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    plat_UiPickRow(hwnd_of(w), row, 0);
  }
  return TRUE;
}

gboolean on_area_press(GtkWidget *w, GdkEventButton *ev, gpointer) {
  if (ev->type == GDK_2BUTTON_PRESS) plat_UiDoubleClick(hwnd_of(w), 0);
  return TRUE;
}

gboolean on_draw(GtkWidget *w, cairo_t *cr, gpointer) {
  PlatUiWindow r;
  if (!plat_UiRead(hwnd_of(w), &r)) return FALSE;
  for (const PlatUiPainted &p : r.painted) {
    PangoLayout *layout = gtk_widget_create_pango_layout(w, p.text.c_str());
    PangoFontDescription *fd = pango_font_description_from_string(installed_face(p.font).c_str());
    pango_font_description_set_absolute_size(fd, (p.height > 0 ? p.height : 16) * PANGO_SCALE * 0.75);
    pango_layout_set_font_description(layout, fd);
    pango_layout_set_width(layout, (p.rect.right - p.rect.left) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    cairo_set_source_rgb(cr, (p.color & 0xFF) / 255.0, ((p.color >> 8) & 0xFF) / 255.0,
                         ((p.color >> 16) & 0xFF) / 255.0);
    cairo_move_to(cr, p.rect.left, p.rect.top);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(fd);
    g_object_unref(layout);
  }
  return FALSE;
}

// ------------------------------------------------------------ building

GtkWidget *make_widget(const PlatUiWindow &w, Mirror &m) {
  GtkWidget *g = nullptr;
  DWORD type = w.style & BS_TYPEMASK;
  switch (w.kind) {
    case PLAT_UI_BUTTON:
      if (type == BS_GROUPBOX) {
        g = gtk_frame_new(nullptr);
      } else if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE ||
                 type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) {
        if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) {
          // A radio button of its own group, with a hidden partner to hold the
          // group's choice when the engine says it is not checked: the engine
          // keeps the dialog's choices exclusive, GTK must not.
          m.none = gtk_radio_button_new(nullptr);
          g_object_ref_sink(m.none);
          g = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(m.none), "");
        } else {
          g = gtk_check_button_new_with_mnemonic("");
        }
        g_signal_connect(g, "button-press-event", G_CALLBACK(on_toggle_press), nullptr);
      } else {
        g = gtk_button_new_with_mnemonic("");
        g_signal_connect(g, "clicked", G_CALLBACK(on_clicked), nullptr);
      }
      break;
    case PLAT_UI_STATIC:
      g = gtk_label_new(nullptr);
      gtk_label_set_line_wrap(GTK_LABEL(g), TRUE);
      gtk_label_set_xalign(GTK_LABEL(g), (w.style & SS_CENTER) ? 0.5f : 0.0f);
      gtk_label_set_yalign(GTK_LABEL(g), 0.0f);
      break;
    case PLAT_UI_EDIT:
      if ((w.style & ES_MULTILINE) && (w.style & ES_READONLY)) {
        // A read-only text of several lines: shown, never typed into.
        GtkWidget *view = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
        g_object_set_data(G_OBJECT(view), "tlv-hwnd", w.hwnd);
        // Kept to the control's rectangle, as the Windows edit scrolls.
        g = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(g), GTK_POLICY_NEVER,
                                       (w.style & WS_VSCROLL) ? GTK_POLICY_AUTOMATIC : GTK_POLICY_EXTERNAL);
        // Bars always drawn, not shown only under the pointer: a text longer
        // than its box shows that it goes on.
        gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(g), FALSE);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(g), GTK_SHADOW_IN);
        gtk_container_add(GTK_CONTAINER(g), view);
        gtk_widget_show(view);
        m.inner = view;
        break;
      }
      g = gtk_entry_new();
      // As narrow as its box: no room kept for a number of characters.
      gtk_entry_set_width_chars(GTK_ENTRY(g), 0);
      g_signal_connect(g, "insert-text", G_CALLBACK(on_insert), nullptr);
      g_signal_connect(g, "delete-text", G_CALLBACK(on_delete), nullptr);
      break;
    case PLAT_UI_TAB:
      // The tabs along the top and the frame of the pages; the pages'
      // controls are the dialog's own, drawn above it.
      g = gtk_notebook_new();
      gtk_notebook_set_scrollable(GTK_NOTEBOOK(g), TRUE);
      g_signal_connect(g, "switch-page", G_CALLBACK(on_switch_page), nullptr);
      break;
    case PLAT_UI_LISTVIEW: {
      // Scrolled inside its box, as wide as the box whatever its columns.
      GtkWidget *tree = gtk_tree_view_new();
      g_object_set_data(G_OBJECT(tree), "tlv-hwnd", w.hwnd);
      g_signal_connect(tree, "button-press-event", G_CALLBACK(on_row_press), nullptr);
      g = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(g), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
      gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(g), FALSE);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(g), GTK_SHADOW_IN);
      gtk_container_add(GTK_CONTAINER(g), tree);
      gtk_widget_show(tree);
      m.inner = tree;
      break;
    }
    case PLAT_UI_PROGRESS:
      g = gtk_progress_bar_new();
      break;
    case PLAT_UI_DIALOG:
    case PLAT_UI_MESSAGEBOX:
    case PLAT_UI_SHEET:
      g = gtk_fixed_new();
      m.fixed = g;
      break;
    default: {
      // A program's own window: what it paints, with its controls above.
      GtkWidget *area = gtk_drawing_area_new();
      gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK);
      g_signal_connect(area, "draw", G_CALLBACK(on_draw), nullptr);
      g_signal_connect(area, "button-press-event", G_CALLBACK(on_area_press), nullptr);
      g_object_set_data(G_OBJECT(area), "tlv-hwnd", w.hwnd);
      g = gtk_fixed_new();
      gtk_fixed_put(GTK_FIXED(g), area, 0, 0);
      gtk_widget_show(area);
      m.fixed = g;
      m.area = area;
      break;
    }
  }
  g_object_set_data(G_OBJECT(g), "tlv-hwnd", w.hwnd);
  return g;
}

void update_widget(const PlatUiWindow &w, Mirror &m) {
  GtkWidget *g = m.widget;
  int width = std::max(1, static_cast<int>(w.rect.right - w.rect.left));
  int height = std::max(1, static_cast<int>(w.rect.bottom - w.rect.top));
  gtk_widget_set_size_request(g, width, height);
  gtk_widget_set_sensitive(g, !(w.style & WS_DISABLED));
  switch (w.kind) {
    case PLAT_UI_BUTTON:
      if (GTK_IS_FRAME(g)) {
        gtk_frame_set_label(GTK_FRAME(g), w.text.c_str());
        fit_label(gtk_frame_get_label_widget(GTK_FRAME(g)), width, 1);
      } else {
        gtk_button_set_label(GTK_BUTTON(g), mnemonic(w.text).c_str());
        gtk_button_set_use_underline(GTK_BUTTON(g), TRUE);
        fit_label(gtk_bin_get_child(GTK_BIN(g)), width, 1);
        if (m.none)
          gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w.checked == BST_CHECKED ? g : m.none), TRUE);
        else if (GTK_IS_TOGGLE_BUTTON(g))
          gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g), w.checked == BST_CHECKED);
      }
      break;
    case PLAT_UI_STATIC:
      gtk_label_set_text(GTK_LABEL(g), without_cr(w.text).c_str());
      fit_label(g, width, height);
      break;
    case PLAT_UI_EDIT:
      if (m.inner) {
        GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(m.inner));
        std::string text = without_cr(w.text);
        GtkTextIter from, to;
        gtk_text_buffer_get_bounds(buffer, &from, &to);
        gchar *now = gtk_text_buffer_get_text(buffer, &from, &to, FALSE);
        // Set only when it changed, so that a reader's scrolling stays put.
        if (text != now) gtk_text_buffer_set_text(buffer, text.c_str(), -1);
        g_free(now);
        break;
      }
      if (gtk_entry_get_text(GTK_ENTRY(g)) != w.text) {
        gtk_entry_set_text(GTK_ENTRY(g), w.text.c_str());
        gtk_editable_set_position(GTK_EDITABLE(g), -1);
      }
      gtk_editable_set_editable(GTK_EDITABLE(g), !(w.style & ES_READONLY));
      break;
    case PLAT_UI_TAB: {
      GtkNotebook *nb = GTK_NOTEBOOK(g);
      bool same = gtk_notebook_get_n_pages(nb) == static_cast<int>(w.items.size());
      for (int i = 0; same && i < gtk_notebook_get_n_pages(nb); ++i)
        same = w.items[static_cast<size_t>(i)] ==
               gtk_notebook_get_tab_label_text(nb, gtk_notebook_get_nth_page(nb, i));
      if (!same) {
        while (gtk_notebook_get_n_pages(nb) > 0) gtk_notebook_remove_page(nb, -1);
        for (const std::string &name : w.items) {
          GtkWidget *page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
          gtk_widget_show(page);
          gtk_notebook_append_page(nb, page, gtk_label_new(name.c_str()));
        }
      }
      if (!w.selected.empty() && w.selected[0] >= 0 && w.selected[0] < gtk_notebook_get_n_pages(nb))
        gtk_notebook_set_current_page(nb, w.selected[0]);
      break;
    }
    case PLAT_UI_LISTVIEW: {
      GtkTreeView *tv = GTK_TREE_VIEW(m.inner);
      int cols = std::max<int>(1, static_cast<int>(w.items.size()));
      if (gtk_tree_view_get_n_columns(tv) != static_cast<guint>(cols)) {
        while (gtk_tree_view_get_n_columns(tv) > 0) gtk_tree_view_remove_column(tv, gtk_tree_view_get_column(tv, 0));
        for (int c = 0; c < cols; ++c) {
          GtkCellRenderer *cell = gtk_cell_renderer_text_new();
          const char *title = c < static_cast<int>(w.items.size()) ? w.items[static_cast<size_t>(c)].c_str() : "";
          gtk_tree_view_insert_column_with_attributes(tv, -1, title, cell, "text", c, nullptr);
        }
      }
      std::vector<GType> types(static_cast<size_t>(cols), G_TYPE_STRING);
      GtkListStore *store = gtk_list_store_newv(cols, types.data());
      for (auto &row : w.rows) {
        GtkTreeIter it;
        gtk_list_store_append(store, &it);
        for (int c = 0; c < cols && c < static_cast<int>(row.size()); ++c)
          gtk_list_store_set(store, &it, c, row[static_cast<size_t>(c)].c_str(), -1);
      }
      gtk_tree_view_set_model(tv, GTK_TREE_MODEL(store));
      g_object_unref(store);
      GtkTreeSelection *sel = gtk_tree_view_get_selection(tv);
      gtk_tree_selection_unselect_all(sel);
      for (int r : w.selected) {
        GtkTreePath *p = gtk_tree_path_new_from_indices(r, -1);
        gtk_tree_selection_select_path(sel, p);
        gtk_tree_path_free(p);
      }
      break;
    }
    case PLAT_UI_PROGRESS: {
      double span = w.range_high - w.range_low;
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(g), span > 0 ? (w.position - w.range_low) / span : 0.0);
      break;
    }
    case PLAT_UI_OTHER:
      if (m.area) {
        gtk_widget_set_size_request(m.area, width, height);
        gtk_widget_queue_draw(m.area);
      }
      break;
    default:
      break;
  }
  if (w.style & WS_VISIBLE)
    gtk_widget_show(g);
  else
    gtk_widget_hide(g);
}

// What a mirror holds beyond its widget's tree.
void release(Mirror &m) {
  if (m.none) g_object_unref(m.none);
  m.none = nullptr;
}

void drop(HWND h) {
  auto it = g_mirrors.find(h);
  if (it == g_mirrors.end()) return;
  // Children go with their parent's widget.
  for (auto k = g_mirrors.begin(); k != g_mirrors.end();) {
    if (k->second.top == h && k->first != h) {
      release(k->second);
      k = g_mirrors.erase(k);
    } else {
      ++k;
    }
  }
  if (it->second.window) gtk_widget_destroy(it->second.window);
  else if (it->second.widget) gtk_widget_destroy(it->second.widget);
  release(it->second);
  g_mirrors.erase(h);
}

// A window's mirror and its descendants' go; their widgets go with its own.
void forget(HWND h) {
  auto it = g_mirrors.find(h);
  if (it == g_mirrors.end()) return;
  std::set<HWND> below{h};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto &[k, m] : g_mirrors)
      if (!below.count(k) && below.count(m.parent)) grew = below.insert(k).second;
  }
  // A notebook taken apart switches its pages: not a person's choice.
  ++g_updating;
  if (it->second.window) gtk_widget_destroy(it->second.window);
  else if (it->second.widget) gtk_widget_destroy(it->second.widget);
  --g_updating;
  for (HWND k : below) {
    auto m = g_mirrors.find(k);
    release(m->second);
    g_mirrors.erase(m);
  }
}

// ------------------------------------------------------------ drawn geometry

// 1 when the text a control shows does not fit its box and is cut with an
// ellipsis: a static text, a group box's caption, a button's.
int text_cut(GtkWidget *w) {
  GtkWidget *label = nullptr;
  if (GTK_IS_LABEL(w)) label = w;
  else if (GTK_IS_FRAME(w)) label = gtk_frame_get_label_widget(GTK_FRAME(w));
  else if (GTK_IS_BIN(w)) label = gtk_bin_get_child(GTK_BIN(w));
  if (!label || !GTK_IS_LABEL(label)) return 0;
  return pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(label))) ? 1 : 0;
}

// With TLV_UI_GEOMETRY naming a file, each top-level window's drawn layout
// is appended there whenever it changes, for the tests that check that the
// controls stay in their rectangles:
//   window <pid> <hwnd> <drawn w> <drawn h> <client w> <client h> <caption>
//   control <id> <kind> <container 0|1> <drawn x y w h> <rect x y w h> <text cut 0|1>
//   end
// Drawn figures are the widgets' allocations, the rectangles the engine's,
// both in pixels of the window's client area. One write per record, so that
// several processes can share the file.
void write_geometry(HWND top) {
  static const char *path = std::getenv("TLV_UI_GEOMETRY");
  // GTK thread only; never destroyed, as the style cache above.
  static auto *last = new std::map<HWND, std::string>;
  if (!path || !*path) return;
  auto tm = g_mirrors.find(top);
  if (tm == g_mirrors.end() || !tm->second.widget) return;
  PlatUiWindow t;
  if (!plat_UiRead(top, &t)) return;
  GtkWidget *client = tm->second.widget;
  std::string out = "window " + std::to_string(getpid()) + " " + std::to_string(reinterpret_cast<uintptr_t>(top)) + " " +
                    std::to_string(gtk_widget_get_allocated_width(client)) + " " +
                    std::to_string(gtk_widget_get_allocated_height(client)) + " " +
                    std::to_string(t.rect.right - t.rect.left) + " " + std::to_string(t.rect.bottom - t.rect.top) +
                    " " + t.text + "\n";
  for (const PlatUiWindow &w : plat_UiTree(top)) {
    auto m = g_mirrors.find(w.hwnd);
    if (w.hwnd == top || m == g_mirrors.end() || m->second.top != top || !gtk_widget_is_drawable(m->second.widget))
      continue;
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(m->second.widget, client, 0, 0, &x, &y)) continue;
    bool container = GTK_IS_FRAME(m->second.widget) || GTK_IS_NOTEBOOK(m->second.widget) || m->second.fixed;
    out += "control " + std::to_string(w.id) + " " + std::to_string(w.kind) + " " + (container ? "1 " : "0 ") +
           std::to_string(x) + " " + std::to_string(y) + " " +
           std::to_string(gtk_widget_get_allocated_width(m->second.widget)) + " " +
           std::to_string(gtk_widget_get_allocated_height(m->second.widget)) + " " + std::to_string(w.rect.left) +
           " " + std::to_string(w.rect.top) + " " + std::to_string(w.rect.right - w.rect.left) + " " +
           std::to_string(w.rect.bottom - w.rect.top) + " " + std::to_string(text_cut(m->second.widget)) + "\n";
  }
  out += "end\n";
  std::string &was = (*last)[top];
  if (was == out) return;
  was = out;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, out.data(), out.size());
  (void)n;
  close(fd);
}

gboolean on_window_drawn(GtkWidget *w, cairo_t *, gpointer) {
  write_geometry(hwnd_of(w));
  return FALSE;
}

void rebuild(HWND top) {
  PlatUiWindow t;
  if (!plat_UiRead(top, &t) || !t.visible) {
    drop(top);
    return;
  }
  std::vector<PlatUiWindow> tree = plat_UiTree(top);
  // The dialog's font, as the system names it, in an installed face.
  GtkCssProvider *style = dialog_style(t.font, t.point_size > 0 ? t.point_size : 9);
  std::set<HWND> present;
  for (const PlatUiWindow &w : tree) {
    present.insert(w.hwnd);
    // A window exists before the engine makes its record (on its WM_CREATE,
    // or after CreateWindow for a dialog): read in between, it was taken for
    // a program's own window, and its widget cannot show what it is now.
    auto made = g_mirrors.find(w.hwnd);
    if (made != g_mirrors.end() && made->second.widget && made->second.kind != w.kind) forget(w.hwnd);
    Mirror &m = g_mirrors[w.hwnd];
    m.top = top;
    m.parent = w.parent;
    if (!m.widget) {
      m.kind = w.kind;
      m.widget = make_widget(w, m);
      if (w.hwnd == top) {
        m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_object_set_data(G_OBJECT(m.window), "tlv-hwnd", top);
        g_signal_connect(m.window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
        g_signal_connect(m.window, "key-press-event", G_CALLBACK(on_key), nullptr);
        g_signal_connect_after(m.window, "draw", G_CALLBACK(on_window_drawn), nullptr);
        gtk_window_set_resizable(GTK_WINDOW(m.window), FALSE);
        gtk_container_add(GTK_CONTAINER(m.window), m.widget);
        apply_style(m.window, style);
      } else {
        auto parent = g_mirrors.find(w.parent);
        if (parent == g_mirrors.end() || !parent->second.fixed) {
          // A control of a window that has no place for children: skip it.
          gtk_widget_destroy(m.widget);
          release(m);
          g_mirrors.erase(w.hwnd);
          continue;
        }
        apply_style(m.widget, style);
        gtk_fixed_put(GTK_FIXED(parent->second.fixed), m.widget, 0, 0);  // placed below
      }
    }
    ++g_updating;
    update_widget(w, m);
    --g_updating;
    if (w.hwnd != top) {
      // Position inside the parent's client area.
      auto parent = g_mirrors.find(w.parent);
      if (parent != g_mirrors.end() && parent->second.fixed) {
        PlatUiWindow pr;
        int px = 0, py = 0;
        if (w.parent != top && plat_UiRead(w.parent, &pr)) {
          px = pr.rect.left;
          py = pr.rect.top;
        }
        gtk_fixed_move(GTK_FIXED(parent->second.fixed), m.widget, w.rect.left - px, w.rect.top - py);
      }
    }
  }
  for (auto k = g_mirrors.begin(); k != g_mirrors.end();) {
    if (k->second.top == top && !present.count(k->first)) {
      // A control of a window gone too went with that window's widget.
      if (k->second.widget && present.count(k->second.parent)) gtk_widget_destroy(k->second.widget);
      release(k->second);
      k = g_mirrors.erase(k);
    } else {
      ++k;
    }
  }
  Mirror &tm = g_mirrors[top];
  gtk_window_set_title(GTK_WINDOW(tm.window), t.text.c_str());
  gtk_window_move(GTK_WINDOW(tm.window), 0, 0);
  gtk_widget_show(tm.window);
}

gboolean process(gpointer) {
  std::set<HWND> dirty, gone;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    dirty.swap(g_dirty);
    gone.swap(g_gone);
    g_scheduled = false;
  }
  for (HWND h : gone) drop(h);
  for (HWND h : dirty)
    if (!gone.count(h)) rebuild(h);
  return G_SOURCE_REMOVE;
}

HWND top_of(HWND h) {
  for (int depth = 0; h && depth < 64; ++depth) {
    PlatUiWindow w;
    if (!plat_UiRead(h, &w)) return nullptr;
    if (!w.parent) return h;
    h = w.parent;
  }
  return nullptr;
}

void observe(HWND hwnd, int what, void *) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (what == PLAT_UI_DESTROYED) {
    g_gone.insert(hwnd);
  } else if (HWND top = top_of(hwnd)) {
    g_dirty.insert(top);
  }
  if (!g_scheduled) {
    g_scheduled = true;
    g_idle_add(process, nullptr);
  }
}

// The GTK thread, joined at exit (never destroyed: nothing is left to do
// with it after the join).
std::thread *g_gtk_thread = nullptr;

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Registered once the thread runs, so it runs before this library's static
// objects are destroyed: the thread must not use them after that.
void stop_at_exit() {
  plat_UiSetObserver(nullptr, nullptr);
  g_idle_add(quit, nullptr);
  g_gtk_thread->join();
}

}  // namespace

// Starts GTK on a thread of its own; 0 once it runs, -1 when there is no
// display to show on.
extern "C" __attribute__((visibility("default"))) int tlvui_gtk_start() {
  static std::mutex once;
  static int state = 0;  // 0 not started, 1 running, -1 failed
  std::lock_guard<std::mutex> lock(once);
  if (state != 0) return state > 0 ? 0 : -1;
  static std::mutex m;
  static std::condition_variable cv;
  static int result = 0;
  static bool done = false;
  g_gtk_thread = new std::thread([] {
    bool ok = gtk_init_check(nullptr, nullptr);
    {
      std::lock_guard<std::mutex> l(m);
      result = ok ? 1 : -1;
      done = true;
      cv.notify_all();
    }
    if (ok) gtk_main();
  });
  std::unique_lock<std::mutex> l(m);
  cv.wait(l, [] { return done; });
  state = result;
  atexit(stop_at_exit);
  if (state > 0) {
    plat_UiSetObserver(observe, nullptr);
    // Windows shown before the renderer came are mirrored too.
    for (HWND h : plat_UiTopWindows()) observe(h, PLAT_UI_CHANGED, nullptr);
  }
  return state > 0 ? 0 : -1;
}
