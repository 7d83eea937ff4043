// notify, ask_client and image over the wire, driven line by line as a client would.
#include <gtest/gtest.h>

#include <algorithm>

#include "process.hpp"
#include "wire.hpp"
#include "tools/base64.hpp"
#include "tools/png.hpp"

namespace {

using namespace mcpdemo;

// Checks three tools whose calls do more than return text: notify sends notifications before its
// result, ask_client sends the client a request and waits for the answer, and image returns a
// picture. The helpers build the exact lines expected, with object members in alphabetical order
// because the comparison is on text, not on parsed JSON. The notify cases compare everything a
// server wrote for one input; the other tests keep one server open and alternate writes and reads.
std::string log(int k, int n) {
  return R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"step )" + std::to_string(k) + "/" +
         std::to_string(n) + R"(","level":"info","logger":"demo"}})";
}

// The token is spliced in as raw JSON, so a string token must be passed with its quotes and
// escapes, while a bare 7 gives the number 7.
std::string progress(const std::string& token, int k, int n) {
  return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":)" + std::to_string(k) +
         R"(,"progressToken":)" + token + R"(,"total":)" + std::to_string(n) + "}}";
}

std::string roots(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":"roots/list","params":{}})"; }

TEST(Notify, StepsInOrderWithTheTokenAsSent) {
  struct Case {
    const char* what;
    std::string params;
    std::vector<std::string> lines;
  };
  // Each step logs first, then reports progress if a token was given: 2 steps with token 7 make
  // four notifications and a result, 3 steps without a token make three and a result. A number
  // token keeps its own text, so 1.50 does not become 1.5. Steps are checked before anything is
  // sent, so 11 yields the error alone.
  const Case cases[] = {
      {"two steps, token 7", R"({"name":"notify","arguments":{"steps":2},"_meta":{"progressToken":7}})",
       {log(1, 2), progress("7", 1, 2), log(2, 2), progress("7", 2, 2), text(1, "done after 2 steps")}},
      {"defaults, no token", R"({"name":"notify"})",
       {log(1, 3), log(2, 3), log(3, 3), text(1, "done after 3 steps")}},
      {"string token", R"({"name":"notify","arguments":{"steps":1},"_meta":{"progressToken":"t<1>"}})",
       {log(1, 1), progress(R"("t\u003c1\u003e")", 1, 1), text(1, "done after 1 steps")}},
      {"number token keeps its text", R"({"name":"notify","arguments":{"steps":1},"_meta":{"progressToken":1.50}})",
       {log(1, 1), progress("1.50", 1, 1), text(1, "done after 1 steps")}},
      {"object token, members sorted", R"({"name":"notify","arguments":{"steps":1},"_meta":{"progressToken":{"z":[1E3],"a":{"y":0,"b":null}}}})",
       {log(1, 1), progress(R"({"a":{"b":null,"y":0},"z":[1E3]})", 1, 1), text(1, "done after 1 steps")}},
      {"zero and empty string are tokens; null is none",
       R"({"name":"notify","arguments":{"steps":1},"_meta":{"progressToken":""}})",
       {log(1, 1), progress(R"("")", 1, 1), text(1, "done after 1 steps")}},
      {"null token", R"({"name":"notify","arguments":{"steps":1},"_meta":{"progressToken":null}})",
       {log(1, 1), text(1, "done after 1 steps")}},
      {"_meta not an object", R"({"name":"notify","arguments":{"steps":1},"_meta":"7"})",
       {log(1, 1), text(1, "done after 1 steps")}},
      {"steps 11: error, no notification", R"({"name":"notify","arguments":{"steps":11},"_meta":{"progressToken":7}})",
       {invalidParams(1, "Invalid arguments: steps must be between 1 and 10")}},
      {"steps 0", R"({"name":"notify","arguments":{"steps":0}})",
       {invalidParams(1, "Invalid arguments: steps must be between 1 and 10")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Finished f = runServer(call(1, c.params));
    // Comparing the whole vector makes an extra, missing or swapped line fail; that is how the
    // null token case shows that no progress was sent.
    EXPECT_EQ(f.lines, c.lines);
  }
}

TEST(AskClient, AnswersReachTheirOwnCallsAndStrayResponsesAreDropped) {
  ServerProcess server;
  // One call answered with a result (white space in it is compacted in the report).
  server.write(call(1, R"({"name":"ask_client"})"));
  ASSERT_EQ(server.readLine().value_or(""), roots(1001));
  server.write(R"({"jsonrpc":"2.0", "id":1001, "result":{"roots":[ ]}})" "\n");
  // The report holds the response as a JSON string, hence the escaped quotes, and keeps the
  // members in the order sent instead of sorting them.
  EXPECT_EQ(server.readLine().value_or(""),
            text(1, R"(client answered: {\"jsonrpc\":\"2.0\",\"id\":1001,\"result\":{\"roots\":[]}})"));

  // The same id again, and ids that match nothing: no output at all. The ping proves it.
  server.write(R"({"jsonrpc":"2.0","id":1001,"result":{}})" "\n");
  // Id 1002 is not issued yet but will be, to call 2 below. That call must still wait for its real
  // answer, so this early response may not be kept for it.
  server.write(R"({"jsonrpc":"2.0","id":1002,"result":{}})" "\n");
  server.write(R"({"jsonrpc":"2.0","id":null,"result":{}})" "\n");
  server.write(R"({"jsonrpc":"2.0","result":{}})" "\n");
  server.write(R"({"jsonrpc":"2.0","id":77,"method":"ping"})" "\n");
  EXPECT_EQ(server.readLine().value_or(""), R"({"id":77,"jsonrpc":"2.0","result":{}})");

  // Three calls wait at once and are answered in reverse order, one with an error response. They
  // are started one by one, so that call k gets request id 1000 + k.
  for (int id = 2; id <= 4; ++id) {
    server.write(call(id, R"({"name":"ask_client"})"));
    ASSERT_EQ(server.readLine().value_or(""), roots(1000 + id));
  }
  server.write(R"({"jsonrpc":"2.0","id":1004,"result":{"roots":[{"uri":"file:///c"}]}})" "\n");
  server.write(R"({"jsonrpc":"2.0","id":1003,"error":{"code":-1,"message":"no"}})" "\n");
  server.write(R"({"jsonrpc":"2.0","id":1002,"result":{"roots":[]}})" "\n");
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) answers.push_back(server.readLine().value_or(""));
  // The resumed calls may finish in any order. Sorting the text puts them in call order only
  // because these ids have one digit: id 10 would sort before id 2.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{
                         text(2, R"(client answered: {\"jsonrpc\":\"2.0\",\"id\":1002,\"result\":{\"roots\":[]}})"),
                         text(3, R"(client answered: {\"jsonrpc\":\"2.0\",\"id\":1003,\"error\":{\"code\":-1,\"message\":\"no\"}})"),
                         text(4, R"(client answered: {\"jsonrpc\":\"2.0\",\"id\":1004,\"result\":{\"roots\":[{\"uri\":\"file:///c\"}]}})"),
                     }));
  EXPECT_EQ(server.finish().status, 0);
}

TEST(Image, PictureAndCaptionOrArgumentErrors) {
  // The expected picture comes from the project's own gradientPNG and base64Encode, so this checks
  // the choice of picture and the JSON around it, not the PNG format. Any colour but red and green
  // selects 2, so pass only the three real names.
  auto image = [](int id, const std::string& colour) {
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"data":")" +
           base64Encode(gradientPNG(colour == "red" ? 0 : colour == "green" ? 1 : 2)) +
           R"(","mimeType":"image/png","type":"image"},{"text":"32×32 )" + colour + R"( gradient","type":"text"}]}})";
  };
  auto error = [](int id, const std::string& why) { return invalidParams(id, "Invalid arguments: " + why); };
  struct Case {
    std::string params;
    std::string response;
  };
  // Names match exactly, and a rejected one is quoted back unchanged, so " red" leaves two spaces
  // after the colon. Null counts as a wrong type, not as a missing argument. Unknown arguments are
  // ignored: size 9 still gives the 32×32 picture, and a misspelt "colour" leaves color missing.
  const Case cases[] = {
      {R"({"name":"image","arguments":{"color":"red"}})", image(1, "red")},
      {R"({"name":"image","arguments":{"color":"green","size":9}})", image(1, "green")},
      {R"({"name":"image","arguments":{"color":"blue"}})", image(1, "blue")},
      {R"({"name":"image","arguments":{"color":"Red"}})", error(1, "unknown color: Red")},
      {R"({"name":"image","arguments":{"color":" red"}})", error(1, "unknown color:  red")},
      {R"({"name":"image","arguments":{"color":""}})", error(1, "unknown color: ")},
      {R"({"name":"image"})", error(1, "missing argument: color")},
      {R"({"name":"image","arguments":{"colour":"red"}})", error(1, "missing argument: color")},
      {R"({"name":"image","arguments":{"color":1}})", error(1, "color must be a string")},
      {R"({"name":"image","arguments":{"color":null}})", error(1, "color must be a string")},
      {R"({"name":"image","arguments":{"color":["red"]}})", error(1, "color must be a string")},
  };
  ServerProcess server;
  for (const Case& c : cases) {
    // Every case can use id 1 because its reply is read before the next call is written.
    server.write(call(1, c.params));
    EXPECT_EQ(server.readLine().value_or("(no line)"), c.response) << c.params;
  }
  EXPECT_EQ(server.finish().status, 0);
}

}  // namespace
