// GBK to Unicode for display, through the C library's iconv.
//
// Threading: each thread keeps its own conversion descriptor.
#include <iconv.h>

#include <QString>
#include <QSysInfo>

#include <cstring>
#include <string_view>

#include "app/gbk_text.h"

namespace fuelcard {
namespace {

constexpr char16_t replacement_character = u'\uFFFD';

// One conversion descriptor per thread, closed when the thread ends.
class GbkDecoder {
 public:
  GbkDecoder()
      : cd_(iconv_open(QSysInfo::ByteOrder == QSysInfo::LittleEndian ? "UTF-16LE" : "UTF-16BE",
                       "GBK")) {}
  ~GbkDecoder() {
    if (valid()) iconv_close(cd_);
  }
  GbkDecoder(const GbkDecoder&) = delete;
  GbkDecoder& operator=(const GbkDecoder&) = delete;

  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

QString gbk_to_qstring(std::string_view gbk) {
  // Every GBK character, and every byte replaced, is one UTF-16 unit, so the
  // result never needs more units than the text has bytes.
  QString result(static_cast<qsizetype>(gbk.size()), Qt::Uninitialized);
  char16_t* const begin = reinterpret_cast<char16_t*>(result.data());
  thread_local GbkDecoder decoder;

  char* in = const_cast<char*>(gbk.data());
  std::size_t in_left = gbk.size();
  char* out = reinterpret_cast<char*>(begin);
  std::size_t out_left = gbk.size() * sizeof(char16_t);
  while (in_left > 0) {
    if (decoder.valid() &&
        iconv(decoder.get(), &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1)) {
      break;
    }
    // An invalid or incomplete character (or no decoder): replace its first
    // byte, keep ASCII as it is, and go on.
    const unsigned char byte = static_cast<unsigned char>(*in);
    const char16_t unit = !decoder.valid() && byte < 0x80 ? char16_t(byte) : replacement_character;
    std::memcpy(out, &unit, sizeof unit);
    out += sizeof unit;
    out_left -= sizeof unit;
    ++in;
    --in_left;
  }
  result.truncate(static_cast<qsizetype>(reinterpret_cast<char16_t*>(out) - begin));
  return result;
}

}  // namespace fuelcard
