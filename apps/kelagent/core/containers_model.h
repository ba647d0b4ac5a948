// The rules of the containers dialog (123): the rows of the CSP settings' container table and what each
// edit changes in the file. Every change is one change of the file (its lock, a fresh read, a whole write);
// the object then holds the file's table, so the rows are read again after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qelvocsp/config_bag.h"

namespace kelagent {

inline constexpr uint32_t kAtKeyExchange = 1;
inline constexpr uint32_t kAtSignature = 2;
// Longest texts the dialog's editors take.
inline constexpr int kMaxContainerName = 255;
inline constexpr int kMaxKeyName = 50;

struct ContainerRow {
  std::string name;
  std::string signature_key;
  std::string exchange_key;
};

// One row per container in table order.
std::vector<ContainerRow> ContainerRows(const qelvocsp::CConfigBag &bag);

enum class EditOutcome {
  kRemoveRow,  // the row goes (a new row left empty, or a container that is not in the table)
  kUnchanged,  // nothing to write
  kSaved,      // written: "Configuração atualizada com sucesso."
  kFailed,     // not written, the table as it was: "Falha na atualização das configurações."
  kTaken,      // the new name is another container's: nothing written
};

// The end of an in-place edit of a row's name. `old_name` is "" for a row added with "+". A rename keeps the
// container's place and both key names, in one write; a name that another container has is refused.
EditOutcome FinishNameEdit(qelvocsp::CConfigBag *bag, const std::string &old_name, const std::string &text,
                           bool cancelled);

// The end of a key choice on a row: `key_spec` kAtSignature ("Chave para Assinatura") or kAtKeyExchange
// ("Chave para Sigilo"). The same text as before writes nothing; an empty text clears the key.
EditOutcome FinishKeyEdit(qelvocsp::CConfigBag *bag, const std::string &container, const std::string &old_text,
                          const std::string &text, uint32_t key_spec);

// "-" on a row.
EditOutcome RemoveContainer(qelvocsp::CConfigBag *bag, const std::string &container);

// The message box text of an outcome (null: none).
const char *OutcomeMessage(EditOutcome outcome);

}  // namespace kelagent
