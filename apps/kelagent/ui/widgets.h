// Small pieces the agent's windows share: texts, buttons, in-place editing of a table's rows, and a drop-down
// chooser laid over a table cell.
#pragma once

#include <QComboBox>
#include <QHBoxLayout>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QTableWidget>

#include <functional>
#include <string>

namespace kelagent::ui {

inline QString Q(const char *text) { return QString::fromUtf8(text); }
inline QString Q(const std::string &text) { return QString::fromStdString(text); }

// "Usuário do HSM:" followed by the settings' user (a label named "usr").
QHBoxLayout *HsmUserLine(const char *user, QWidget *parent);

// A button of a dialog's button row: never the default button, found by tests through its name.
QPushButton *MakeButton(const char *name, const char *text, QWidget *parent);

// In-place editing of `table` (of `column`, or of every column when -1) with a line editor of `max_length`
// characters. When an edit ends, `done` gets the row, the text and whether the edit was cancelled (Escape); the
// cell itself is left for `done` to change. `done` runs once the view has closed its editor.
void EditInPlace(QTableWidget *table, int column, int max_length,
                 std::function<void(int row, const QString &text, bool cancelled)> done);

// A drop-down laid over a table cell while the table is disabled. The choice ends when an entry is picked,
// on Enter or Escape, or when the chooser loses the focus to anything but its own list; `done` then gets the
// row, the column and the chooser's text, after the table was enabled again.
class CellChooser : public QObject {
 public:
  CellChooser(QTableWidget *table, QComboBox *combo, std::function<void(int row, int column, const QString &text)> done);

  // Shows the chooser over the cell with `text`; its entries are the caller's to set before.
  void Open(int row, int column, const QString &text);
  // Ends an open choice now (as losing the focus would).
  void Finish();
  bool isOpen() const { return row_ >= 0; }
  QComboBox *combo() const { return combo_; }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  QTableWidget *table_;
  QComboBox *combo_;
  std::function<void(int, int, const QString &)> done_;
  int row_ = -1;
  int column_ = -1;
};

}  // namespace kelagent::ui
