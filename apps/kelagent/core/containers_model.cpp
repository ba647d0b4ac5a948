/*
 * Lists the containers of the settings table and applies the dialog's edits to it. Each edit first
 * rules out the cases that need no write, then makes a single change through the settings object
 * and reports an outcome. The caller acts on that outcome and can turn it into a message.
 */
#include "core/containers_model.h"

#include "core/texts.h"

namespace kelagent {

std::vector<ContainerRow> ContainerRows(const qelvocsp::CConfigBag &bag) {
  std::vector<ContainerRow> rows;
  for (int slot = 0; slot < qelvocsp::kContainerSlots; ++slot) {
    qelvocsp::ContainerEntry e = bag.container(slot);
    // An empty name marks a free slot and is skipped, so a row's index is not its slot number.
    if (e.name[0] != '\0') rows.push_back({e.name, e.signature_key, e.exchange_key});
  }
  return rows;
}

EditOutcome FinishNameEdit(qelvocsp::CConfigBag *bag, const std::string &old_name, const std::string &text,
                           bool cancelled) {
  if (old_name.empty() && (cancelled || text.empty())) return EditOutcome::kRemoveRow;
  // An existing container keeps its name when the edit is cancelled or emptied: removing it first and then
  // failing to add the new one would lose it.
  if (cancelled || text.empty() || text == old_name) return EditOutcome::kUnchanged;
  // Tested after the unchanged case, since a container's own name would otherwise be found here
  // and reported as taken.
  if (bag->find_container(text.c_str(), kAtSignature, nullptr, nullptr)) return EditOutcome::kTaken;
  // A new container starts with an empty signature key; its keys are set later through
  // FinishKeyEdit.
  bool ok = old_name.empty() ? bag->add_container(text.c_str(), "", kAtSignature)
                             : bag->rename_container(old_name.c_str(), text.c_str());
  return ok ? EditOutcome::kSaved : EditOutcome::kFailed;
}

EditOutcome FinishKeyEdit(qelvocsp::CConfigBag *bag, const std::string &container, const std::string &old_text,
                          const std::string &text, uint32_t key_spec) {
  if (text == old_text) return EditOutcome::kUnchanged;
  return bag->set_container_key(container.c_str(), text.c_str(), key_spec) ? EditOutcome::kSaved
                                                                           : EditOutcome::kFailed;
}

EditOutcome RemoveContainer(qelvocsp::CConfigBag *bag, const std::string &container) {
  // A row that never reached the table needs no write, only its removal from the dialog.
  if (container.empty() || !bag->find_container(container.c_str(), kAtSignature, nullptr, nullptr)) {
    return EditOutcome::kRemoveRow;
  }
  return bag->remove_container(container.c_str()) ? EditOutcome::kSaved : EditOutcome::kFailed;
}

const char *OutcomeMessage(EditOutcome outcome) {
  switch (outcome) {
    case EditOutcome::kSaved: return text::kSaved;
    case EditOutcome::kFailed: return text::kSaveFailed;
    case EditOutcome::kTaken: return text::kContainerTaken;
    // An unchanged or removed row shows no message.
    default: return nullptr;
  }
}

}  // namespace kelagent
