// Dialog 140 "Fenniks encontrados" (the devices that answered) and dialog 155 "Qual o endereço do
// HSM/Fennik?" (an address the user types), over their Qt-free models.
#pragma once

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

#include "core/ports/message_boxes.h"
#include "core/search/device_choice.h"
#include "ui/background_task.h"

class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace fennik::ui {

class DeviceListDialog : public QDialog {
 public:
  DeviceListDialog(const std::vector<DeviceRecord> &devices, MessageBoxes &boxes, QWidget *parent = nullptr);
  // After OK: the chosen record's index.
  std::optional<size_t> chosen() const { return chosen_; }
  QTreeWidget *list() const { return list_; }
  void accept() override;

 private:
  DeviceListModel model_;
  MessageBoxes &boxes_;
  QTreeWidget *list_;
  std::optional<size_t> chosen_;
};

class AddressDialog : public QDialog {
 public:
  AddressDialog(MessageBoxes &boxes, AddressForm form = AddressForm(), QWidget *parent = nullptr);
  // After OK: the address that answered.
  const std::string &address() const { return address_; }
  QLineEdit *field() const { return field_; }
  bool checking() const { return task_.running(); }
  void accept() override;
  void reject() override;

 private:
  void Checked(AddressForm::Check check, const std::string &address);

  MessageBoxes &boxes_;
  AddressForm form_;
  QLineEdit *field_;
  QPushButton *confirm_;
  QPushButton *cancel_;
  std::string address_;
  BackgroundTask task_;
};

}  // namespace fennik::ui
