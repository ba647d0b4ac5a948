// The sheet "Fennik Wizard" and its three pages: the welcome page, the device search page and the
// options page. Each page has a tab title (the window's title while the page shows), a header title
// and, for the last two, a header subtitle.
#pragma once

#include <QWizard>
#include <QWizardPage>

#include <string>

class QTextEdit;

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

// `CWelcomePage`: the welcome text; only Next is offered.
class WelcomePage : public WizardPage {
 public:
  explicit WelcomePage(QWidget *parent = nullptr);
  void initializePage() override;
  QTextEdit *text() const { return text_; }

 private:
  QTextEdit *text_;
};

// `CCspSlpPage` and `COptions1Page` until their work arrives: they say that it is not available.
class PlaceholderPage : public WizardPage {
 public:
  explicit PlaceholderPage(QWidget *parent = nullptr);
  bool isComplete() const override { return false; }
};

// `CMyPropertySheet`.
class FennikWizard : public QWizard {
 public:
  // `options_title`: the options page's tab title (program title, host and user).
  explicit FennikWizard(const std::string &options_title, QWidget *parent = nullptr);

  WizardPage *wizardPage(int id) const { return static_cast<WizardPage *>(page(id)); }

 private:
  void OnPageChanged(int id);
};

}  // namespace fennik::ui
