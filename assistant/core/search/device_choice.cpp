/*
 * Decides which device the search goes on with, either from a list or from a typed address.
 * DeviceListModel keeps the full list beside the filtered rows, because the caller needs an index
 * into the list it passed in. AddressForm tests the text first and probes the network only when
 * the text passes.
 */
#include "core/search/device_choice.h"

#include <arpa/inet.h>

#include "core/device/mi_client.h"
#include "core/texts.h"

namespace fennik {

DeviceListModel::DeviceListModel(std::vector<DeviceRecord> records) : records_(std::move(records)) {
  for (const DeviceRecord &r : records_) {
    if (!r.address.empty()) rows_.push_back(r);
  }
}

std::optional<size_t> DeviceListModel::Choose(std::optional<size_t> row) const {
  if (!row || *row >= rows_.size()) return std::nullopt;
  // With records A, (empty address), B the rows are A, B, so row 1 gives index 2.
  for (size_t i = 0; i < records_.size(); ++i) {
    if (records_[i] == rows_[*row]) return i;
  }
  return std::nullopt;
}

AddressForm::AddressForm(Probe probe) : probe_(std::move(probe)) {
  if (!probe_) probe_ = [](const std::string &address) { return MiHello(address) || AapCheck(address); };
}

AddressForm::Check AddressForm::Form(const std::string &text) {
  if (text.empty() || text == "0.0.0.0") return Check::kEmpty;
  in_addr a{};
  if (text.size() > 15 || inet_pton(AF_INET, text.c_str(), &a) != 1) return Check::kMalformed;
  return Check::kAccepted;
}

AddressForm::Check AddressForm::Verify(const std::string &text) const {
  const Check form = Form(text);
  if (form != Check::kAccepted) return form;
  return probe_(text) ? Check::kAccepted : Check::kNoDevice;
}

std::string AddressForm::ErrorText(Check check) {
  switch (check) {
    case Check::kEmpty: return std::string(text::kAddressEmpty);
    case Check::kMalformed:
    case Check::kNoDevice: return std::string(text::kAddressNoDevice);
    case Check::kAccepted: return {};
  }
  return {};
}

}  // namespace fennik
