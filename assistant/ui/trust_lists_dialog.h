// Dialog 153 "Alterar permissões de acesso aos Certificados Digitais": the users the workstation's user
// does not trust (left) and those it trusts (right); ">>", "<<" and double clicks move a user across,
// changing the device at once. The lists are read, and every move is made, off the GUI thread.
#pragma once

#include <QDialog>

#include <functional>

#include "core/admin/trust_lists.h"
#include "core/ports/message_boxes.h"
#include "ui/admin_widgets.h"

class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace fennik::ui {

class TrustListsDialog : public QDialog {
 public:
  // `read` gives what the dialog shows (by default the device's lists, read off the GUI thread).
  using Reader = std::function<TrustLists::Snapshot()>;
  explicit TrustListsDialog(MessageBoxes &boxes, QWidget *parent = nullptr, Reader read = TrustLists::Read);

  QListWidget *untrusted() const { return left_; }
  QListWidget *trusted() const { return right_; }
  QPushButton *add_button() const { return add_; }
  QPushButton *remove_button() const { return remove_; }
  bool loaded() const { return loaded_; }
  bool busy() const { return step_.running(); }
  const TrustLists &model() const { return model_; }
  void reject() override;

 private:
  void Loaded(const TrustLists::Snapshot &snapshot);
  void Show();
  void Add();
  void Remove();
  void Move(bool grant);  // ">>" (grant) or "<<"

  MessageBoxes &boxes_;
  TrustLists model_;
  QListWidget *left_;
  QListWidget *right_;
  QPushButton *add_;
  QPushButton *remove_;
  DeviceStep step_;
  bool loaded_ = false;
};

// The options page's option 1014: runs dialog 153 modally.
int RunTrustListsDialog(MessageBoxes &boxes, QWidget *parent);

}  // namespace fennik::ui
