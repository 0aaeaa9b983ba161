/*
 * Turns shared secret bytes into the codes people compare. Both derivations take the same path:
 * the length is checked first, the needed bytes are packed into one 64-bit number, and groups of
 * fixed width are cut from its top by shifting and masking. Emoji groups index a constant table,
 * while decimal groups become numbers by adding 1000. Nothing is kept between calls, so equal
 * bytes give equal codes on both devices.
 */
#include "matrix/crypto/verification/sas_codes.hpp"

#include <string>

namespace zirk::matrix::crypto {
namespace {

// Both devices must hold the same row order: moving or dropping a row would show different emoji
// for equal bytes. The array size is fixed, so a missing row would still compile and leave an
// empty entry at the end.
constexpr std::array<SasEmoji, 64> emoji_table{{
    {"\U0001F436", "Dog"},       {"\U0001F431", "Cat"},         {"\U0001F981", "Lion"},      {"\U0001F40E", "Horse"},
    {"\U0001F984", "Unicorn"},   {"\U0001F437", "Pig"},         {"\U0001F418", "Elephant"},  {"\U0001F430", "Rabbit"},
    {"\U0001F43C", "Panda"},     {"\U0001F413", "Rooster"},     {"\U0001F427", "Penguin"},   {"\U0001F422", "Turtle"},
    {"\U0001F41F", "Fish"},      {"\U0001F419", "Octopus"},     {"\U0001F98B", "Butterfly"}, {"\U0001F337", "Flower"},
    {"\U0001F333", "Tree"},      {"\U0001F335", "Cactus"},      {"\U0001F344", "Mushroom"},  {"\U0001F30F", "Globe"},
    {"\U0001F319", "Moon"},      {"\u2601\uFE0F", "Cloud"},     {"\U0001F525", "Fire"},      {"\U0001F34C", "Banana"},
    {"\U0001F34E", "Apple"},     {"\U0001F353", "Strawberry"},  {"\U0001F33D", "Corn"},      {"\U0001F355", "Pizza"},
    {"\U0001F382", "Cake"},      {"\u2764\uFE0F", "Heart"},     {"\U0001F600", "Smiley"},    {"\U0001F916", "Robot"},
    {"\U0001F3A9", "Hat"},       {"\U0001F453", "Glasses"},     {"\U0001F527", "Spanner"},   {"\U0001F385", "Santa"},
    {"\U0001F44D", "Thumbs Up"}, {"\u2602\uFE0F", "Umbrella"},  {"\u231B", "Hourglass"},     {"\u23F0", "Clock"},
    {"\U0001F381", "Gift"},      {"\U0001F4A1", "Light Bulb"},  {"\U0001F4D5", "Book"},      {"\u270F\uFE0F", "Pencil"},
    {"\U0001F4CE", "Paperclip"}, {"\u2702\uFE0F", "Scissors"},  {"\U0001F512", "Lock"},      {"\U0001F511", "Key"},
    {"\U0001F528", "Hammer"},    {"\u260E\uFE0F", "Telephone"}, {"\U0001F3C1", "Flag"},      {"\U0001F682", "Train"},
    {"\U0001F6B2", "Bicycle"},   {"\u2708\uFE0F", "Aeroplane"}, {"\U0001F680", "Rocket"},    {"\U0001F3C6", "Trophy"},
    {"\u26BD", "Ball"},          {"\U0001F3B8", "Guitar"},      {"\U0001F3BA", "Trumpet"},   {"\U0001F514", "Bell"},
    {"\u2693", "Anchor"},        {"\U0001F3A7", "Headphones"},  {"\U0001F4C1", "Folder"},    {"\U0001F4CC", "Pin"},
}};

// Must pass before `big_endian`, which does not look at the size of its input. Longer input is
// accepted.
Status require_bytes(ByteView bytes, std::size_t needed) {
  if (bytes.size() < needed)
    return Error("need " + std::to_string(needed) + " SAS bytes, got " + std::to_string(bytes.size()));
  return {};
}

// The first `count` bytes as one big-endian number, so that bit groups can be cut from its top.
std::uint64_t big_endian(ByteView bytes, std::size_t count) {
  std::uint64_t value = 0;
  // Each step moves the earlier bytes up by eight bits: 0x04 then 0x20 gives 0x0420. At most eight
  // bytes fit before the first is shifted out.
  for (std::size_t i = 0; i < count; ++i)
    value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

const std::array<SasEmoji, 64>& sas_emoji_table() {
  return emoji_table;
}

Result<std::array<SasEmoji, 7>> sas_emoji(ByteView bytes) {
  if (auto status = require_bytes(bytes, sas_emoji_bytes); !status)
    return std::move(status).error().context("deriving the SAS emoji");
  const std::uint64_t bits = big_endian(bytes, sas_emoji_bytes);
  std::array<SasEmoji, 7> emoji;
  // Six bytes are 48 bits, so the shifts run from 42 down to 6 and the lowest six bits are
  // dropped. A first byte of 0x04 gives 0x04 >> 2 = 1, Cat. The mask keeps the index within 0 to
  // 63.
  for (std::size_t i = 0; i < emoji.size(); ++i)
    emoji[i] = emoji_table[(bits >> (42 - 6 * i)) & 0x3F];
  return emoji;
}

Result<std::array<std::uint16_t, 3>> sas_decimals(ByteView bytes) {
  if (auto status = require_bytes(bytes, sas_decimal_bytes); !status)
    return std::move(status).error().context("deriving the SAS decimals");
  const std::uint64_t bits = big_endian(bytes, sas_decimal_bytes);
  std::array<std::uint16_t, 3> numbers;
  // Five bytes are 40 bits, so the shifts are 27, 14 and 1 and the lowest bit is dropped. Adding
  // 1000 makes every number four digits long: group 0 gives 1000 and the largest, 8191, gives
  // 9191.
  for (std::size_t i = 0; i < numbers.size(); ++i)
    numbers[i] = static_cast<std::uint16_t>(((bits >> (27 - 13 * i)) & 0x1FFF) + 1000);
  return numbers;
}

}  // namespace zirk::matrix::crypto
