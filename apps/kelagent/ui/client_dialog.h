// The client-library settings dialog (122, "Cliente"): the user's environment values the library reads, and
// the server list of load balancing ("+", "-", F2 to edit a row); F7 opens the log file's folder.
#pragma once

#include <QDialog>

#include "core/client_form.h"
#include "core/ui_services.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace kelagent::ui {

class ClientDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ClientDialog(UiServices &services, QWidget *parent = nullptr);

 public slots:
  void save();
  void addRow();
  void removeRow();
  void openLogFolder();
  void chooseLogFile();

 private:
  void fill(const ClientForm &form);
  void finishRowEdit(int row, const QString &text, bool cancelled);
  void updateEnabled();

  UiServices &services_;
  QCheckBox *balancing_;
  QLineEdit *list_path_;
  QTableWidget *servers_;
  QComboBox *log_level_;
  QLineEdit *log_path_;
  QPushButton *browse_;
  QCheckBox *log_flush_;
  QLineEdit *suspend_time_;
  QCheckBox *session_cache_;
  QSpinBox *retries_;
  QLineEdit *send_timeout_;
  QLineEdit *recv_timeout_;
};

}  // namespace kelagent::ui
