// Status files: unitinfo.txt and MyVornex.html (see client/status.h).
#include "client/status.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "client/log.h"
#include "config/settings.h"
#include "cores/contract.h"
#include "v3/byteorder.h"
#include "v3/config.h"
#include "v3/file.h"

namespace {

// Renders two small status files for people in the process's current directory, each rewritten
// whole on every call. WriteUnitInfo decodes the name and the two counters of a core's progress
// record and turns them into a percentage and a text bar. WriteMyPage takes user name and team
// from the global settings store, so the settings must be loaded before it runs, or the page says
// "unknown". Both open their file through v3FileStreamOpen and return without writing when that
// fails, so a status file never stops the caller.
constexpr const char UNIT_INFO_FILE[] = "unitinfo.txt";
constexpr const char MY_PAGE_FILE[] = "MyVornex.html";
// The bar shows up to twice the total; a core reporting more (the record is
// the core's, not ours) must not make the file grow with it.
constexpr int64_t MAX_BARS = 20;

void WriteTimeLine(FILE* f, const char* label, const v3Time* t) {
  CalendarTime cal{};
  // A time the calendar cannot convert drops the whole line, label included. The rest of the file
  // is still written.
  if (v3TimeToCalendar(&cal, *t) != 0) return;
  // Month and day count from 0 in CalendarTime: month 1, day 28 prints "February 29". The
  // remainder keeps the index inside the twelve names.
  fprintf(f, "%s: %s %u %02u:%02u:%02u\n", label, MONTH_NAMES[cal.month % 12], cal.day + 1,
          cal.hour, cal.minute, cal.second);
}

// text as HTML text (also fit for a quoted attribute value): the markup
// characters as entities, everything else as it is.
std::string HtmlText(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += *p;
    }
  }
  return out;
}

// text as a query value: the unreserved characters of a URL as they are,
// every other byte as %XX, so no name can end the value or the address.
std::string QueryValue(const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    const unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A statistics line: the page's address, with "?q=" and the value when
// there is one, as the link and as its text.
void WriteStatisticsLine(FILE* f, const char* label, const char* page, const char* value) {
  std::string address = page;
  if (value) address += "?q=" + QueryValue(value);
  const std::string shown = HtmlText(address.c_str());
  fprintf(f, "%s: <a href=\"%s\">%s</a><br>\n", label, shown.c_str(), shown.c_str());
}

}  // namespace

void WriteUnitInfo(const uint8_t* record, const v3Time* downloadTime, const v3Time* deadline) {
  FILE* f = v3FileStreamOpen(UNIT_INFO_FILE, "w");  // never through a planted link
  if (!f) return;
  char name[PROGRESS_NAME_SIZE + 1] = "unknown";
  uint32_t total = 0, completed = 0;
  if (record) {
    memcpy(name, record + PROGRESS_NAME, PROGRESS_NAME_SIZE);
    name[PROGRESS_NAME_SIZE] = '\0';  // a name that fills its field is still ended
    v3LoadLE32(&total, record + PROGRESS_TOTAL);
    v3LoadLE32(&completed, record + PROGRESS_COMPLETED);
  }
  fputs("Current Work Unit\n", f);
  fputs("-----------------\n", f);
  fprintf(f, "Name: %s\n", name);
  if (downloadTime) WriteTimeLine(f, "Download time", downloadTime);
  if (deadline) WriteTimeLine(f, "Due time", deadline);
  // At most 2^32 - 1 of 1: 429496729500 %, which fits an int64_t exactly.
  int64_t percent = total == 0 ? 0 : int64_t(double(completed) / double(total) * 100.0);
  fprintf(f, "Progress: %lld%%  [", static_cast<long long>(percent));
  int64_t bars = percent / 10;
  if (bars > MAX_BARS) bars = MAX_BARS;
  for (int64_t i = 0; i < bars; ++i) fputc('|', f);
  for (int64_t i = bars; i < 10; ++i) fputc('_', f);
  fputs("]\n", f);
  fclose(f);
}

void WriteMyPage() {
  FILE* f = v3FileStreamOpen(MY_PAGE_FILE, "w");
  if (!f) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Could not write %s.\n", MY_PAGE_FILE);
    return;
  }
  const char* user = SettingGet(KEY_USERNAME);
  const char* team = SettingGet(KEY_TEAM);

  char home[128], userPage[128], teamPage[128], projects[128], downloads[128];
  snprintf(home, sizeof home, "%s/", PROJECT_WEB_BASE);
  snprintf(userPage, sizeof userPage, "%s/cgi-bin/userpage", PROJECT_WEB_BASE);
  snprintf(teamPage, sizeof teamPage, "%s/cgi-bin/teampage", PROJECT_WEB_BASE);
  snprintf(projects, sizeof projects, "%s/cgi-bin/allprojects", PROJECT_WEB_BASE);
  snprintf(downloads, sizeof downloads, "%s/download.html", PROJECT_WEB_BASE);

  fputs("<html>\n<head><title>My Vornex Page</title></head>\n"
        "<body bgcolor=#FFFFFF text=#663333 link=#CC3300 vlink=#CC3300>\n"
        "<div align=\"center\">\n<font face=\"Book Antiqua\", \"Times\">\n"
        "<h1><b>My  Vornex  Home</b></h1>\n</font>\n</div>\n<hr>\n<font size=+1>\n",
        f);
  fputs("<p><u>Your information</u><br>\n", f);
  // The user name and team are the user's own text, not markup: a name
  // holding "<", "&" or a quote must neither change the page nor end a link.
  fprintf(f, "User name: %s<br>\n", user ? HtmlText(user).c_str() : "unknown");
  fprintf(f, "Team number: %s<br>\n", team ? HtmlText(team).c_str() : "unknown");
  fprintf(f,
          "<p><u>Current/latest unit</u><br>\nUnit name, download time, progress: <a "
          "href=%s>unitinfo.txt</a><br>\n",
          UNIT_INFO_FILE);
  fputs("<p><u>Statistics</u><br>\n", f);
  WriteStatisticsLine(f, "Personal statistics", userPage, user);
  WriteStatisticsLine(f, "Team statistics", teamPage, team);
  fputs("<p><u>Project links</u><br>\n", f);
  fprintf(f, "Home page: <a href=\"%s\"> %s</a><br>\n", home, home);
  fprintf(f, "Current project descriptions: <a href=\"%s\">%s</a><br>\n", projects, projects);
  fprintf(f, "Downloads: <a href=\"%s\"> %s</a><br>\n", downloads, downloads);
  fprintf(f,
          "<p>\n(If any of the above links appear broken, please visit the <a href=\"%s\">Vornex "
          "home page</a> for current links or an upgraded client program.)"
          "<br>\n</font>\n</body>\n</html>\n",
          home);
  fclose(f);
}

bool FileIsNonEmpty(const char* path) {
  v3FileInfoRecord info{};
  // The size is looked at only after the query succeeded, so a missing file gives false just as an
  // empty one does.
  return v3FileInfo(&info, path) == 0 && info.size > 0;
}
