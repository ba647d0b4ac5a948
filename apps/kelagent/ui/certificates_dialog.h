// The certificates dialog (124): the user's certificate store with the CSP container each certificate is bound
// to; a click on a "Container" cell offers the containers whose HSM key has the certificate's public key (read
// by a worker thread while the dialog opens), "Associar" binds the selected certificate to its container,
// "Visualizar" (or a double click) shows it as OpenSSL prints it.
#pragma once

#include <QDialog>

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

class CertificatesDialog : public QDialog {
  Q_OBJECT
 public:
  // `store` is the user's store "MY" (nullopt when it could not be opened).
  CertificatesDialog(qelvocsp::CConfigBag &bag, UiServices &services, std::optional<qelvo::certstore::Store> store,
                     QWidget *parent = nullptr);
  ~CertificatesDialog() override;

  // Whether the worker has ended and its keys are in (tests wait for it).
  bool keysArrived() const { return keys_arrived_; }

 public slots:
  void associate();
  void view();
  void chooseContainer(int row, int column);
  void reject() override;
  void accept() override;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void showEvent(QShowEvent *event) override;

 private:
  void fillRows();
  void setRowContainer(int row, const std::string &container);
  void finishChoice();
  void setBusy(bool busy);
  void startClosing();

  qelvocsp::CConfigBag &bag_;
  UiServices &services_;
  std::optional<qelvo::certstore::Store> store_;
  std::vector<CertificateRow> rows_;
  std::vector<HsmKey> keys_;
  QTableWidget *table_;
  QComboBox *chooser_;
  QPushButton *view_;
  QPushButton *associate_;
  QPushButton *quit_;
  int chooser_row_ = -1;
  bool busy_ = true;
  bool keys_arrived_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool store_reported_ = false;
  DialogWorker worker_;
};

}  // namespace kelagent::ui
