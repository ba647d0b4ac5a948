// The certificates dialog (124): the user's certificate store with the CSP container each certificate is bound
// to; a click on a "Container" cell offers the containers whose HSM key has the certificate's public key (read
// by a worker thread while the dialog opens), "Associar" binds the selected certificate to its container,
// "Visualizar" (or a double click) shows it as OpenSSL prints it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "certstore/certstore.h"
#include "core/certificates_model.h"
#include "core/ui_services.h"
#include "qelvocsp/config_bag.h"
#include "ui/dialog_worker.h"

class QComboBox;
class QPushButton;
class QTableWidget;

namespace kelagent::ui {

class CellChooser;

class CertificatesDialog : public WorkerDialog {
  Q_OBJECT
 public:
  // `store` is the user's store "MY" (nullopt when it could not be opened).
  CertificatesDialog(qelvocsp::CConfigBag &bag, UiServices &services, std::optional<qelvo::certstore::Store> store,
                     QWidget *parent = nullptr);

  // Whether the worker has ended and its keys are in (tests wait for it).
  bool keysArrived() const { return keys_arrived_; }

 public slots:
  void associate();
  void view();
  void chooseContainer(int row, int column);

 protected:
  bool endOpenEdit() override;
  QList<QWidget *> closingControls() const override;
  void showEvent(QShowEvent *event) override;

 private:
  void fillRows();
  void setRowContainer(int row, const std::string &container);
  void setBusy(bool busy);
  // The selected row, or -1 after telling the user to select one.
  int selectedRow();

  qelvocsp::CConfigBag &bag_;
  UiServices &services_;
  std::optional<qelvo::certstore::Store> store_;
  std::vector<CertificateRow> rows_;
  std::vector<HsmKey> keys_;
  QTableWidget *table_;
  CellChooser *chooser_;
  QPushButton *view_;
  QPushButton *associate_;
  QPushButton *quit_;
  bool busy_ = true;
  bool keys_arrived_ = false;
  bool store_reported_ = false;
};

}  // namespace kelagent::ui
