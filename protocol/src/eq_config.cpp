// EqConfig, EqBand and EqBandType: their tables for the common reader.
#include "morvane/protocol/eq_config.hpp"

#include "enums.hpp"
#include "json_reader.hpp"

namespace morvane::protocol {

namespace {

constexpr json::FieldDesc kBandFields[] = {
    json::field<&EqBand::freq>("freq"),
    json::field<&EqBand::gain>("gain"),
    json::field<&EqBand::q>("q"),
    json::field<&EqBand::type>("type", &json::kEqBandTypeDesc),
};
constexpr json::RecordDesc kBandDesc{"struct EqBand", "struct EqBand with 4 elements", kBandFields};

constexpr json::FieldDesc kConfigFields[] = {
    json::field<&EqConfig::enabled>("enabled"),
    // Grown one band at a time; the band past the cap ends the read.
    json::bounded_list_field<&EqConfig::bands>("bands", &kBandDesc, kMaxEqBands, "bands"),
    json::optional_field<&EqConfig::preset>("preset"),   // absent or null: empty
};
constexpr json::RecordDesc kConfigDesc{"struct EqConfig", "struct EqConfig with 3 elements", kConfigFields};

}  // namespace

std::string_view eq_band_type_name(EqBandType type) noexcept {
  return json::kEqBandTypeNames[static_cast<std::size_t>(type)];
}

std::optional<EqBandType> band_type_from_str(std::string_view text) noexcept {
  const std::size_t i = json::match_name(json::kEqBandTypeNames, text);
  if (i == std::size(json::kEqBandTypeNames)) return std::nullopt;
  return static_cast<EqBandType>(i);
}

std::expected<EqConfig, Error> EqConfig::deserialize(std::span<const std::uint8_t> payload) {
  EqConfig config;
  // The bytes go to the reader as they are: invalid UTF-8 is an error here.
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (auto error = json::read_record(text, kConfigDesc, config)) return std::unexpected(Error(error->display()));
  return config;
}

}  // namespace morvane::protocol
