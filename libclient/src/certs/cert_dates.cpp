// Certificate dates. Certificates give times in UTC, so the broken-down times are normalised as UTC
// (timegm) and never shifted by the machine's time zone or its daylight-saving rules.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "certs/certs_internal.h"

namespace qelvo {
namespace {

struct Fields {
  int year, month, day, hour, minute, second;
};

bool Digits(const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

int Two(const unsigned char *p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Reads the date and time digits of a UTCTime (YYMMDDhhmm[ss]) or GeneralizedTime (YYYYMMDDhhmm[ss]).
// Seconds are read only when two digits follow the minutes; every read stays within the text.
bool ReadFields(const ASN1_TIME *time, Fields *f) {
  if (time == nullptr) return false;
  const int type = ASN1_STRING_type(time);
  const unsigned char *p = ASN1_STRING_get0_data(time);
  const int len = ASN1_STRING_length(time);
  if (p == nullptr || len < 0) return false;
  const size_t n = static_cast<size_t>(len);
  size_t at = 0;
  if (type == V_ASN1_UTCTIME) {
    if (n < 10 || !Digits(p, 10)) return false;
    const int yy = Two(p);
    f->year = yy < 50 ? 2000 + yy : 1900 + yy;
    at = 2;
  } else if (type == V_ASN1_GENERALIZEDTIME) {
    if (n < 12 || !Digits(p, 12)) return false;
    f->year = Two(p) * 100 + Two(p + 2);
    at = 4;
  } else {
    return false;
  }
  f->month = Two(p + at);
  if (f->month < 1 || f->month > 12) return false;
  f->day = Two(p + at + 2);
  f->hour = Two(p + at + 4);
  f->minute = Two(p + at + 6);
  f->second = (n >= at + 10 && Digits(p + at + 8, 2)) ? Two(p + at + 8) : 0;
  return true;
}

}  // namespace

bool Asn1TimeToP11Date(const ASN1_TIME *time, char out[8]) {
  Fields f{};
  if (!ReadFields(time, &f)) return false;
  char text[16];
  snprintf(text, sizeof(text), "%04d%02d%02d", f.year % 10000, f.month, f.day);
  memcpy(out, text, 8);
  return true;
}

bool Asn1TimeToP2CTime(const ASN1_TIME *time, P2C_TIME *out) {
  Fields f{};
  if (!ReadFields(time, &f)) return false;
  struct tm t {};
  t.tm_year = f.year - 1900;
  t.tm_mon = f.month - 1;
  t.tm_mday = f.day;
  t.tm_hour = f.hour;
  t.tm_min = f.minute;
  t.tm_sec = f.second;
  t.tm_isdst = 0;
  const time_t when = timegm(&t);  // normalises the fields and fills weekday and day of the year
  struct tm norm {};
  if (gmtime_r(&when, &norm) == nullptr) return false;
  out->tm_sec = norm.tm_sec;
  out->tm_min = norm.tm_min;
  out->tm_hour = norm.tm_hour;
  out->tm_mday = norm.tm_mday;
  out->tm_mon = norm.tm_mon;
  out->tm_year = norm.tm_year;
  out->tm_wday = norm.tm_wday;
  out->tm_yday = norm.tm_yday;
  out->tm_isdst = 0;
  return true;
}

}  // namespace qelvo
