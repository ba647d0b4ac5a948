#include "ui/device_dialogs.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/texts.h"
#include "ui/look.h"

namespace fennik::ui {
DeviceListDialog::DeviceListDialog(const std::vector<DeviceRecord> &devices, MessageBoxes &boxes, QWidget *parent)
    : QDialog(parent), model_(devices), boxes_(boxes), list_(new QTreeWidget(this)) {
  setWindowTitle(Q(text::kListTitle));
  list_->setObjectName("devices");
  list_->setColumnCount(2);
  list_->setHeaderLabels({Q(text::kListColumnAddress), Q(text::kListColumnSerial)});
  list_->setColumnWidth(0, 120);
  list_->setColumnWidth(1, 150);
  list_->setRootIsDecorated(false);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  for (const DeviceRecord &r : model_.rows())
    list_->addTopLevelItem(new QTreeWidgetItem({QString::fromStdString(r.address), QString::fromStdString(r.name)}));
  auto *buttons = new QDialogButtonBox(this);
  buttons->addButton("Selecionar", QDialogButtonBox::AcceptRole);
  buttons->addButton("Cancelar", QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(WrappedText(text::kListText, this));
  layout->addWidget(list_);
  layout->addWidget(buttons);
  ApplySharedLook(this);
  resize(360, 300);
}

void DeviceListDialog::accept() {
  const QModelIndexList selected = list_->selectionModel()->selectedRows();
  if (selected.isEmpty()) {
    boxes_.Show(MessageKind::kError, std::string(text::kListNoChoice));
    return;
  }
  chosen_ = model_.Choose(static_cast<size_t>(selected.first().row()));
  // A row that matches no record is no choice at all: an empty address must never be taken.
  if (!chosen_) {
    QDialog::reject();
    return;
  }
  QDialog::accept();
}

AddressDialog::AddressDialog(MessageBoxes &boxes, AddressForm form, QWidget *parent)
    : QDialog(parent), boxes_(boxes), form_(std::move(form)), field_(new QLineEdit(this)) {
  setWindowTitle(Q(text::kAddressTitle));
  field_->setObjectName("address");
  field_->setPlaceholderText("0.0.0.0");
  field_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9.]{0,15}"), field_));
  auto *buttons = new QDialogButtonBox(this);
  confirm_ = buttons->addButton("Confirma", QDialogButtonBox::AcceptRole);
  cancel_ = buttons->addButton("Cancelar", QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(WrappedText(text::kAddressText1, this));
  layout->addWidget(WrappedText(text::kAddressLabel, this));
  layout->addWidget(field_);
  layout->addWidget(WrappedText(text::kAddressText2, this));
  layout->addWidget(buttons);
  ApplySharedLook(this);
  resize(420, 280);
}

void AddressDialog::accept() {
  if (task_.running()) return;
  const std::string typed = field_->text().toStdString();
  if (AddressForm::Form(typed) == AddressForm::Check::kEmpty) {
    boxes_.Show(MessageKind::kError, AddressForm::ErrorText(AddressForm::Check::kEmpty));
    return;
  }
  // The check waits on the network: it runs off the GUI thread while the dialog stays drawn, with only
  // its buttons off.
  confirm_->setEnabled(false);
  cancel_->setEnabled(false);
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  task_.Start<AddressForm::Check>(
      this, [this, typed] { return form_.Verify(typed); },
      [this, typed](AddressForm::Check check) { Checked(check, typed); });
}

void AddressDialog::reject() {
  if (!task_.running()) QDialog::reject();
}

void AddressDialog::Checked(AddressForm::Check check, const std::string &address) {
  QGuiApplication::restoreOverrideCursor();
  confirm_->setEnabled(true);
  cancel_->setEnabled(true);
  if (check == AddressForm::Check::kAccepted) {
    address_ = address;
    QDialog::accept();
    return;
  }
  boxes_.Show(MessageKind::kError, AddressForm::ErrorText(check));
}

}  // namespace fennik::ui
