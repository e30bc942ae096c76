// The task errors that a job's log records, for the task table of the job details page.
//
// The manager logs a failed task as a line "<date> <time> ERR TS:<task, 8 digits> SR:<server>
// ER:<message>" and then a line whose text is "ERR END"; a message that spans several lines
// runs up to that END line. A job-level error has dashes in place of the task number and is
// not a task's error: it is skipped here. A line whose task field is not eight digits, or
// that lacks " SR:" or "ER:", is skipped too; the lines after it are still read.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace webmon {

struct TaskError {
  std::string server;
  std::string message;  // line feeds kept between the lines of a long message
};

// Task number (as logged: the task's id) -> its errors in log order.
std::map<int, std::vector<TaskError>> parseTaskErrors(const std::string& log);

}  // namespace webmon
