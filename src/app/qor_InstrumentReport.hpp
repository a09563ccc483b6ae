// The instrument report (the "--instrument-report" mode): builds the
// settings, the exporter, the server interface and a logging manager that
// never listens, lets the registry construct every instrument it offers on
// this host and writes on standard output the title, the User-Agent and
// one "<Display Name> is Supported." line per instrument kind, in
// class-name order (so `> report.txt` keeps the whole report). No instrument is registered or begun.
//
// The report is a dry run and makes no server exchange, so its server
// interface gets no TLS context: it reads no certificate bundle and works
// on a host where the agent has never run. A failure (no enrolment record,
// for instance) is not printed here: after the clean-up it reaches the main
// program, which logs it, prints it on standard error and exits with 2.
//
// Only records that pass `OnlyWithSupported` reach the root log's writers
// present when the report starts. Runs once on the main thread; no lock.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/qor_AgentServices.hpp"
#include "app/qor_InstrumentManagerStart.hpp"
#include "common/qor_logging.hpp"

namespace qor::application {

// Passes a record whose message contains "Supported" and does not begin
// with "Check for" (both case-sensitive).
class OnlyWithSupported {
 public:
  bool filter(const LogRecord& record) const;
};

// Hands a record to the writer it wraps only when the filter passes it.
class FilteredLogHandler : public LogHandler {
 public:
  explicit FilteredLogHandler(std::shared_ptr<LogHandler> inner) : inner_(std::move(inner)) {}
  const std::shared_ptr<LogHandler>& inner() const { return inner_; }

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::shared_ptr<LogHandler> inner_;
  OnlyWithSupported filter_;
};

// The factories of this build for the report: the standard ones, with a
// server interface whose connections all fail without being attempted.
ServiceFactories report_services();

struct ReportDeps {
  ServiceFactories services = report_services();
  InstrumentSource instruments = _iter_instruments;
  std::function<std::string()> user_agent;  // default: get_user_agent
  std::FILE* out = stdout;
  std::FILE* err = stderr;  // diagnostics only: the report itself writes none
};

void print_instrument_report(const ReportDeps& deps = ReportDeps());

}  // namespace qor::application
