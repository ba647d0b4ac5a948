// The containers dialog (123), modal over the CSP dialog: the container table with in-place naming (F2, or
// a double click), "+" and "-", and the key chooser over a key cell, filled by a worker thread with the names
// of the HSM's RSA keys (typing a name works as well). It closes only once the worker has ended.
#pragma once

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

class CellChooser;

class ContainersDialog : public WorkerDialog {
  Q_OBJECT
 public:
  ContainersDialog(qelvocsp::CConfigBag &bag, UiServices &services, QWidget *parent = nullptr);

  // Whether the worker has handed its list over (tests wait for it).
  bool keysArrived() const { return keys_arrived_; }

 public slots:
  void addRow();
  void removeRow();
  // Places the key chooser over a key cell (column 1 or 2) of `row`.
  void chooseKey(int row, int column);

 protected:
  bool endOpenEdit() override;
  QList<QWidget *> closingControls() const override;

 private:
  void fillRows();
  void finishNameEdit(int row, const QString &text, bool cancelled);
  void finishKeyEdit(int row, int column, const QString &text);
  void report(EditOutcome outcome);

  qelvocsp::CConfigBag &bag_;
  UiServices &services_;
  QTableWidget *table_;
  CellChooser *chooser_;
  QPushButton *add_;
  QPushButton *remove_;
  QPushButton *quit_;
  bool keys_arrived_ = false;
};

}  // namespace kelagent::ui
