// The pieces the PDF signing dialogs are built of (besides look.h's texts): buttons, rules and report-style
// lists.
#pragma once

#include <QFrame>
#include <QHeaderView>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTableWidget>

#include <initializer_list>
#include <string_view>

#include "ui/look.h"

namespace fennik::ui::parts {

inline QPushButton *Button(std::string_view text, const char *name, QWidget *parent) {
  auto *b = new QPushButton(Q(text), parent);
  b->setObjectName(name);
  b->setAutoDefault(false);
  return b;
}

// A horizontal rule.
inline QFrame *Rule(QWidget *parent) {
  auto *rule = new QFrame(parent);
  rule->setFrameShape(QFrame::HLine);
  rule->setFrameShadow(QFrame::Sunken);
  return rule;
}

// A list in report view: the columns with their widths, grid lines, one whole row selected at a time.
inline QTableWidget *ReportList(std::initializer_list<std::pair<std::string_view, int>> columns, QWidget *parent) {
  auto *list = new QTableWidget(0, static_cast<int>(columns.size()), parent);
  list->setObjectName("list");
  QStringList headers;
  for (const auto &column : columns) headers << Q(column.first);
  list->setHorizontalHeaderLabels(headers);
  int c = 0;
  for (const auto &column : columns) list->setColumnWidth(c++, column.second);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setShowGrid(true);
  list->setWordWrap(false);
  list->verticalHeader()->hide();
  list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft);
  return list;
}

}  // namespace fennik::ui::parts
