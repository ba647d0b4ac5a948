// A page of the wizard: besides its header title and subtitle, a tab title that becomes the window's
// title while the page shows.
#pragma once

#include <QWizardPage>

namespace fennik::ui {

enum PageId { kWelcomePageId = 0, kSearchPageId = 1, kOptionsPageId = 2 };

class WizardPage : public QWizardPage {
 public:
  using QWizardPage::QWizardPage;
  QString tabTitle() const { return tab_title_; }
  void setTabTitle(const QString &title) { tab_title_ = title; }

 private:
  QString tab_title_;
};

}  // namespace fennik::ui
