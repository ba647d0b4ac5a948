// The sheet "Fennik Wizard" and its three pages: the welcome page, the device search page and the
// options page. Each page has a tab title (the window's title while the page shows), a header title
// and, for the last two, a header subtitle.
#pragma once

#include <QWizard>
#include <QWizardPage>

#include <functional>
#include <memory>
#include <string>

#include "core/ports/message_boxes.h"
#include "core/search/search_worker.h"
#include "ui/options_page.h"
#include "ui/wizard_page.h"

class QTextEdit;

namespace fennik::ui {

// `CWelcomePage`: the welcome text; only Next is offered.
class WelcomePage : public WizardPage {
 public:
  explicit WelcomePage(QWidget *parent = nullptr);
  void initializePage() override;
  QTextEdit *text() const { return text_; }

 private:
  QTextEdit *text_;
};

class SearchPage;

// What the wizard's pages use; each default is the real thing.
struct WizardParts {
  std::string options_title;      // the options page's tab title (program title, host and user)
  MessageBoxes *boxes = nullptr;  // null: Qt's message boxes
  std::function<std::unique_ptr<SearchSteps>()> search_steps;  // null: the real search
  OptionsParts options;           // the options page's dialogs, elevation, Java places and chain
};

// `CMyPropertySheet`.
class FennikWizard : public QWizard {
 public:
  explicit FennikWizard(WizardParts parts, QWidget *parent = nullptr);
  explicit FennikWizard(const std::string &options_title, QWidget *parent = nullptr)
      : FennikWizard(WizardParts{options_title, nullptr, nullptr, {}}, parent) {}
  ~FennikWizard() override;

  WizardPage *wizardPage(int id) const { return static_cast<WizardPage *>(page(id)); }
  SearchPage *searchPage() const;
  OptionsPage *optionsPage() const;
  // Ends the wizard; a search or an options chain still running is stopped and waited for first.
  void done(int result) override;

 private:
  void OnPageChanged(int id);
  std::unique_ptr<MessageBoxes> own_boxes_;
  MessageBoxes *boxes_;
};

}  // namespace fennik::ui
