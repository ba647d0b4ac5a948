// The rules of the two device choice dialogs: the list of devices that answered (dialog 140) and the
// address the user types when none was found or chosen (dialog 155).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fennik {

// One device found on the network: its IPv4 address (empty once it failed to answer) and serial name.
struct DeviceRecord {
  std::string address;
  std::string name;
  bool operator==(const DeviceRecord &) const = default;
};

// Dialog 140 "Fenniks encontrados".
class DeviceListModel {
 public:
  explicit DeviceListModel(std::vector<DeviceRecord> records);
  // The rows shown: the records that answered (non-empty address), in order.
  const std::vector<DeviceRecord> &rows() const { return rows_; }
  // The record chosen with a row: the first record whose address and name both equal the row's. None
  // when no row is selected (the dialog says so and stays open) or no record matches (taken as
  // cancelled: an empty address is never chosen).
  std::optional<size_t> Choose(std::optional<size_t> row) const;

 private:
  std::vector<DeviceRecord> records_;
  std::vector<DeviceRecord> rows_;
};

// Dialog 155 "Qual o endereço do HSM/Fennik?".
class AddressForm {
 public:
  enum class Check { kEmpty, kMalformed, kNoDevice, kAccepted };
  // What answers at an address: the management hello, else the network HSM's probe (by default
  // MiHello, then AapCheck).
  using Probe = std::function<bool(const std::string &)>;
  explicit AddressForm(Probe probe = {});

  // The text's form alone: empty ("" or 0.0.0.0, what the address field shows when nothing was typed),
  // not a dotted IPv4 address, or one to check.
  static Check Form(const std::string &text);
  // The form, then the probe (slow: never on the GUI thread).
  Check Verify(const std::string &text) const;
  // The box text for a check that failed ("" for kAccepted).
  static std::string ErrorText(Check check);

 private:
  Probe probe_;
};

}  // namespace fennik
