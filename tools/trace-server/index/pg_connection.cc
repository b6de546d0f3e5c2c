#include "pg_connection.h"

#include <libpq-fe.h>
#include <stdlib.h>

#include <regex>

void CPg_Result::sFree::operator()(pg_result* result) const { PQclear(result); }

bool CPg_Result::Ok() const {
  if (!m_Result) return false;
  const ExecStatusType status = PQresultStatus(m_Result.get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

int CPg_Result::Rows() const { return m_Result ? PQntuples(m_Result.get()) : 0; }

bool CPg_Result::Null(int row, int column) const {
  return !m_Result || PQgetisnull(m_Result.get(), row, column);
}

std::string CPg_Result::Text(int row, int column) const {
  if (Null(row, column)) return {};
  return std::string(PQgetvalue(m_Result.get(), row, column),
                     static_cast<size_t>(PQgetlength(m_Result.get(), row, column)));
}

int64_t CPg_Result::Number(int row, int column) const {
  if (Null(row, column)) return 0;
  return strtoll(PQgetvalue(m_Result.get(), row, column), nullptr, 10);
}

CPg_Connection::~CPg_Connection() { Close(); }

void CPg_Connection::Close() {
  if (m_Conn) PQfinish(m_Conn);
  m_Conn = nullptr;
}

std::string CPg_Connection::Last_Error() const {
  std::string text = m_Conn ? PQerrorMessage(m_Conn) : "not connected";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\t') c = ' ';
  return text;
}

namespace {

// `text` with every copy of `url` shown without its password, and on one line.
std::string Scrubbed(std::string text, const std::string& url) {
  const std::string shown = Pg_Url_Shown(url);
  for (size_t at = 0; !url.empty() && (at = text.find(url, at)) != std::string::npos;
       at += shown.size())
    text.replace(at, url.size(), shown);
  for (char& c : text)
    if (c == '\n' || c == '\t') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

bool CPg_Connection::Connect(const std::string& url, std::string* error) {
  Close();
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &parse_error);
  if (!parsed) {
    *error = Scrubbed("malformed database URL " + Pg_Url_Shown(url) + ": " +
                          (parse_error ? parse_error : "out of memory"),
                      url);
    if (parse_error) PQfreemem(parse_error);
    return false;
  }
  PQconninfoFree(parsed);
  m_Conn = PQconnectdb(url.c_str());
  // The server's notices ("already exists, skipping") are not for the operator.
  if (m_Conn) PQsetNoticeProcessor(m_Conn, [](void*, const char*) {}, nullptr);
  if (!m_Conn || PQstatus(m_Conn) != CONNECTION_OK) {
    *error = Scrubbed("cannot connect to " + Pg_Url_Shown(url) + ": " + Last_Error(), url);
    Close();
    return false;
  }
  return true;
}

bool CPg_Connection::Connected() const { return m_Conn && PQstatus(m_Conn) == CONNECTION_OK; }

bool CPg_Connection::Exec(const std::string& sql, const std::vector<std::string>& params,
                          CPg_Result* result, std::string* error) {
  if (!m_Conn) {
    *error = "not connected";
    return false;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& param : params) values.push_back(param.c_str());
  CPg_Result got(PQexecParams(m_Conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0));
  if (!got.Ok()) {
    *error = Last_Error();
    return false;
  }
  if (result) *result = std::move(got);
  return true;
}

bool CPg_Connection::Copy_Begin(const std::string& sql, std::string* error) {
  if (!m_Conn) {
    *error = "not connected";
    return false;
  }
  PGresult* result = PQexec(m_Conn, sql.c_str());
  const bool ok = result && PQresultStatus(result) == PGRES_COPY_IN;
  PQclear(result);
  if (!ok) *error = Last_Error();
  return ok;
}

bool CPg_Connection::Copy_Put(const std::string& data, std::string* error) {
  if (PQputCopyData(m_Conn, data.data(), static_cast<int>(data.size())) != 1) {
    *error = Last_Error();
    return false;
  }
  return true;
}

bool CPg_Connection::Copy_End(std::string* error) {
  if (PQputCopyEnd(m_Conn, nullptr) != 1) {
    *error = Last_Error();
    return false;
  }
  bool ok = true;
  while (PGresult* result = PQgetResult(m_Conn)) {
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
      ok = false;
      *error = Last_Error();
    }
    PQclear(result);
  }
  return ok;
}

std::string Pg_Url_Shown(const std::string& url) {
  // postgresql://user:secret@host -> postgresql://user:***@host; password=secret -> password=***
  static const std::regex kIn_Authority(R"(^(postgres(?:ql)?://[^:/@?]*):[^@/?]*@)");
  static const std::regex kAs_Key(R"((password\s*=\s*)('[^']*'|[^&\s]*))");
  std::string shown = std::regex_replace(url, kIn_Authority, "$1:***@");
  return std::regex_replace(shown, kAs_Key, "$1***");
}
