// The containers dialog (123), modal over the CSP dialog: the container table with in-place naming (F2, or
// a double click), "+" and "-", and the key chooser over a key cell, filled by a worker thread with the names
// of the HSM's RSA keys (typing a name works as well). It closes only once the worker has ended.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

#include "core/containers_model.h"
#include "core/hsm_keys.h"
#include "core/ui_services.h"
#include "qelvocsp/config_bag.h"
#include "ui/dialog_worker.h"

class QComboBox;
class QPushButton;
class QTableWidget;

namespace kelagent::ui {

class ContainersDialog : public QDialog {
  Q_OBJECT
 public:
  ContainersDialog(qelvocsp::CConfigBag &bag, UiServices &services, QWidget *parent = nullptr);
  ~ContainersDialog() override;

  // Whether the worker has handed its list over (tests wait for it).
  bool keysArrived() const { return keys_arrived_; }

 public slots:
  void addRow();
  void removeRow();
  void reject() override;
  void accept() override;
  // Places the key chooser over a key cell (column 1 or 2) of `row`.
  void chooseKey(int row, int column);

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

 private:
  void fillRows();
  void finishNameEdit(int row, const QString &text, bool cancelled);
  void finishKeyEdit();
  void report(EditOutcome outcome);
  void startClosing();

  qelvocsp::CConfigBag &bag_;
  UiServices &services_;
  QTableWidget *table_;
  QComboBox *chooser_;
  QPushButton *add_;
  QPushButton *remove_;
  QPushButton *quit_;
  int chooser_row_ = -1;
  int chooser_column_ = -1;
  bool keys_arrived_ = false;
  bool closing_ = false;
  bool finished_ = false;
  DialogWorker worker_;
};

}  // namespace kelagent::ui
