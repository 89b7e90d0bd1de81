// The account stores' behaviour, the same for the SQLite file and the
// PostgreSQL database, and what only the shared database does: connection
// leases across servers, riding out a stopped or frozen database, its
// schema, and the `account` subcommands against a URL.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/account_command.h"
#include "server/account_store_factory.h"
#include "server/postgres_account_store.h"
#include "server/sqlite_account_store.h"
#include "tests/server/server_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/test_paths.h"

namespace korvan::server::test {
namespace {

using Clock = std::chrono::steady_clock;
using korvan::test::PostgresCluster;

constexpr std::int32_t kA = 100000001;
constexpr std::int32_t kB = 100000002;

// Runs `sql` on the database at `url`; the first row's first value.
std::string Sql(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string value;
  if (PQstatus(c) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    const auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) ADD_FAILURE() << sql << ": " << PQerrorMessage(c);
    if (status == PGRES_TUPLES_OK && PQntuples(r) > 0) value = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(c);
  return value;
}

void SqliteExec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

Account MakeAccount(std::int32_t id, double credit_kib) {
  Account a;
  a.id = id;
  a.credit_kib = credit_kib;
  return a;
}

ChargeRecord Record(std::int32_t id, std::int64_t wire_kib, std::string key, bool charge = true) {
  ChargeRecord r;
  r.id = id;
  r.traffic = {wire_kib * 3, wire_kib * 1024, 1, 0};
  r.charge = charge;
  r.key = std::move(key);
  return r;
}

std::shared_ptr<PostgresCluster>& SharedCluster() {
  static std::shared_ptr<PostgresCluster> cluster;
  return cluster;
}
std::string& WhyNoCluster() {
  static std::string why;
  return why;
}

// Where one test's store lives, for either kind of store.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    SharedCluster() = PostgresCluster::Start(&WhyNoCluster());
  }
  static void TearDownTestSuite() { SharedCluster().reset(); }

  void SetUp() override {
    if (GetParam() == "postgres") {
      if (!SharedCluster()) GTEST_SKIP() << "no PostgreSQL cluster, test skipped: " << WhyNoCluster();
      static int database = 0;
      where_ = SharedCluster()->CreateDatabase("store_" + std::to_string(database++));
    } else {
      dir_ = MakeTempDir();
      where_ = (dir_ / "accounts.db").string();
    }
    store_ = Open();
  }
  void TearDown() override {
    store_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<AccountStore> Open() { return OpenAccountStore(where_, SqliteAccountStore::Mode::kCreateIfMissing); }

  // From now on the database itself refuses every update of account `id`.
  void BreakUpdatesOf(std::int32_t id) {
    const std::string when = "NEW.id = " + std::to_string(id);
    if (GetParam() == "postgres") {
      Sql(where_,
          "CREATE FUNCTION broken() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'broken for the test'; END $$"
          " LANGUAGE plpgsql;"
          "CREATE TRIGGER broken BEFORE UPDATE ON accounts FOR EACH ROW WHEN (" + when +
              ") EXECUTE FUNCTION broken()");
    } else {
      SqliteExec(where_, "CREATE TRIGGER broken BEFORE UPDATE ON accounts WHEN " + when +
                             " BEGIN SELECT RAISE(ABORT, 'broken for the test'); END");
    }
  }
  void Mend() {
    if (GetParam() == "postgres") {
      Sql(where_, "DROP TRIGGER broken ON accounts");
    } else {
      SqliteExec(where_, "DROP TRIGGER broken");
    }
  }

  std::filesystem::path dir_;
  std::string where_;
  std::shared_ptr<AccountStore> store_;
};

TEST_P(StoreTest, KeepsEveryFieldAndChangesOnlyWhatUpdateNames) {
  Account a = MakeAccount(kB, 1.5);
  a.login = MakeLoginSecret(ProofOfPassword("demo"), {10, 4, 2});
  a.prepaid_until = Date{2030, 1, 2};
  a.valid_until = Date{2031, 12, 31};
  a.further_byte = 255;
  ASSERT_TRUE(store_->Insert(a));
  ASSERT_TRUE(store_->Insert(MakeAccount(kA, 7)));
  EXPECT_FALSE(store_->Insert(MakeAccount(kB, 99)));  // a duplicate changes nothing

  const auto found = store_->Find(kB);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->login, a.login);
  EXPECT_TRUE(VerifyLoginSecret(*found->login, ProofOfPassword("demo")));
  EXPECT_EQ(found->credit_kib, 1.5);
  EXPECT_EQ(found->prepaid_until, a.prepaid_until);
  EXPECT_EQ(found->valid_until, a.valid_until);
  EXPECT_EQ(found->further_byte, 255);
  EXPECT_FALSE(store_->Find(kA)->login);
  EXPECT_FALSE(store_->Find(100000009));

  store_->Charge(kB, {1, 2, 3, 4}, false);
  a.login.reset();
  a.valid_until.reset();
  a.credit_kib = 0.25;
  ASSERT_TRUE(store_->Update(a));
  const auto updated = store_->Find(kB);
  EXPECT_FALSE(updated->login);
  EXPECT_FALSE(updated->valid_until);
  EXPECT_EQ(updated->credit_kib, 0.25);
  EXPECT_EQ(updated->totals.received_wire, 4);  // Update leaves the totals alone
  EXPECT_FALSE(store_->Update(MakeAccount(100000009, 1)));

  const auto all = store_->List();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, kA);
  EXPECT_EQ(all[1].id, kB);
}

TEST_P(StoreTest, ChargeAddsTotalsAndTakesCreditOnlyWhenAskedNeverBelowZero) {
  ASSERT_TRUE(store_->Insert(MakeAccount(kA, 100)));
  store_->Charge(kA, {10, 1024, 30, 2048}, true);
  store_->Charge(kA, {1, 512, 1, 512}, false);
  auto a = store_->Find(kA);
  EXPECT_EQ(a->credit_kib, 97);
  EXPECT_EQ(a->totals.sent_raw, 11);
  EXPECT_EQ(a->totals.sent_wire, 1536);
  EXPECT_EQ(a->totals.received_raw, 31);
  EXPECT_EQ(a->totals.received_wire, 2560);
  store_->Charge(kA, {0, 200 * 1024, 0, 0}, true);
  a = store_->Find(kA);
  EXPECT_EQ(a->credit_kib, 0);
  EXPECT_EQ(a->totals.sent_wire, 1536 + 200 * 1024);  // the totals count all of it
  store_->Charge(100000009, {1, 1, 1, 1}, true);   // no such account: nothing happens
  EXPECT_EQ(store_->List().size(), 1u);
}

TEST_P(StoreTest, ApplyChargesAppliesEachKeyOnceAndSkipsMissingAccounts) {
  ASSERT_TRUE(store_->Insert(MakeAccount(kA, 100)));
  ASSERT_TRUE(store_->Insert(MakeAccount(kB, 5)));
  const std::vector<ChargeRecord> first = {Record(kA, 10, "s1/1"), Record(kA, 20, "s1/2", false),
                                           Record(kB, 8, "s1/3"), Record(100000009, 1, "s1/4"),
                                           Record(kA, 10, "s1/1")};  // the same key twice in one batch
  store_->ApplyCharges(first);
  // A retry of the whole batch, and a new batch that repeats one key.
  store_->ApplyCharges(first);
  store_->ApplyCharges(std::vector<ChargeRecord>{Record(kA, 1, "s1/2"), Record(kA, 5, "s2/1")});
  store_->ApplyCharges({});
  const auto a = store_->Find(kA);
  EXPECT_EQ(a->credit_kib, 100 - 10 - 5);
  EXPECT_EQ(a->totals.sent_wire, (10 + 20 + 5) * 1024);
  EXPECT_EQ(a->totals.sent_raw, (10 + 20 + 5) * 3);
  EXPECT_EQ(a->totals.received_raw, 3);
  const auto b = store_->Find(kB);
  EXPECT_EQ(b->credit_kib, 0);
  EXPECT_EQ(b->totals.sent_wire, 8 * 1024);
  EXPECT_FALSE(store_->Find(100000009));
  // Another store object on the same data knows the keys too.
  Open()->ApplyCharges(first);
  EXPECT_EQ(store_->Find(kA)->totals.sent_wire, (10 + 20 + 5) * 1024);
}

TEST_P(StoreTest, ApplyChargesIsAllOrNothing) {
  ASSERT_TRUE(store_->Insert(MakeAccount(kA, 100)));
  ASSERT_TRUE(store_->Insert(MakeAccount(kB, 100)));
  const std::vector<ChargeRecord> batch = {Record(kA, 1, "k1"), Record(kB, 2, "k2"), Record(kA, 4, "k3")};
  BreakUpdatesOf(kB);
  EXPECT_THROW(store_->ApplyCharges(batch), StoreError);
  EXPECT_EQ(store_->Find(kA)->credit_kib, 100);
  EXPECT_EQ(store_->Find(kA)->totals.sent_wire, 0);
  Mend();
  // The failed batch recorded none of its keys: all of it applies now.
  store_->ApplyCharges(batch);
  EXPECT_EQ(store_->Find(kA)->credit_kib, 95);
  EXPECT_EQ(store_->Find(kB)->credit_kib, 98);
}

TEST_P(StoreTest, ChargesFromTwoStoresAndManyThreadsAtOnceAllCountOnce) {
  constexpr int kThreads = 3;  // per store
  constexpr int kRounds = 40;
  ASSERT_TRUE(store_->Insert(MakeAccount(kA, 1e9)));
  std::shared_ptr<AccountStore> stores[2] = {store_, Open()};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, s, t] {
        try {
          for (int n = 0; n < kRounds; ++n) {
            stores[s]->Charge(kA, {1, 1024, 0, 0}, true);
            // Both stores send the same settlement: it counts once.
            const std::string key = "t" + std::to_string(t) + "/" + std::to_string(n);
            stores[s]->ApplyCharges(std::vector<ChargeRecord>{Record(kA, 2, key), Record(kA, 1, key + "/" +
                                                                                              std::to_string(s))});
          }
        } catch (const StoreError& e) {
          ADD_FAILURE() << e.what();
          ++errors;
        }
      });
    }
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(errors, 0);
  const auto a = store_->Find(kA);
  const std::int64_t kib = 2 * kThreads * kRounds * 1    // the plain charges
                           + kThreads * kRounds * 2      // the shared keys, once each
                           + 2 * kThreads * kRounds * 1;  // each store's own keys
  EXPECT_EQ(a->totals.sent_wire, kib * 1024);
  EXPECT_EQ(a->totals.sent_raw, 2 * kThreads * kRounds + (kib - 2 * kThreads * kRounds) * 3);
  EXPECT_EQ(a->credit_kib, 1e9 - static_cast<double>(kib));
}

TEST_P(StoreTest, DetailsAndAddedCreditLeaveChargesThatLandMeanwhileAlone) {
  ASSERT_TRUE(store_->Insert(MakeAccount(kA, 1000)));
  auto read = store_->Find(kA);  // as `account set` reads it
  ASSERT_TRUE(read);
  store_->Charge(kA, {0, 100 * 1024, 0, 0}, true);  // a server charges meanwhile
  read->further_byte = 7;
  read->valid_until = Date{2031, 1, 2};
  ASSERT_TRUE(store_->UpdateDetails(*read));
  ASSERT_TRUE(store_->AddCredit(kA, 50));
  auto a = store_->Find(kA);
  EXPECT_EQ(a->credit_kib, 950) << "the charge was overwritten";
  EXPECT_EQ(a->further_byte, 7);
  EXPECT_EQ(a->valid_until, (Date{2031, 1, 2}));
  ASSERT_TRUE(store_->AddCredit(kA, -5000));
  EXPECT_EQ(store_->Find(kA)->credit_kib, 0) << "credit stops at zero";
  EXPECT_FALSE(store_->AddCredit(100000099, 1));
  EXPECT_FALSE(store_->UpdateDetails(MakeAccount(100000099, 1)));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& suite_param) { return suite_param.param; });

// What only the shared database does

class PostgresStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SharedCluster() = PostgresCluster::Start(&WhyNoCluster()); }
  static void TearDownTestSuite() { SharedCluster().reset(); }

  void SetUp() override {
    if (!SharedCluster()) GTEST_SKIP() << "no PostgreSQL cluster, test skipped: " << WhyNoCluster();
    cluster_ = SharedCluster().get();
    static int database = 0;
    url_ = cluster_->CreateDatabase("pg_" + std::to_string(database++));
  }
  void TearDown() override {
    if (cluster_ != nullptr && !cluster_->running()) cluster_->Start();
  }

  std::unique_ptr<PostgresAccountStore> Open(std::chrono::seconds lease_time = std::chrono::seconds(1)) {
    PostgresStoreOptions options;
    options.lease_time = lease_time;
    return std::make_unique<PostgresAccountStore>(url_, options);
  }

  PostgresCluster* cluster_ = nullptr;
  std::string url_;
};

TEST_F(PostgresStoreTest, LeasesKeepTheLimitAcrossServers) {
  auto a = Open();
  auto b = Open();
  ASSERT_EQ(a->leases(), a.get());
  EXPECT_TRUE(a->TryHold(kA, "a", 3, 5));
  EXPECT_TRUE(b->TryHold(kA, "b", 2, 5));
  EXPECT_FALSE(b->TryHold(kA, "b", 3, 5));  // 3 + a's 3
  EXPECT_FALSE(a->TryHold(kA, "a", 4, 5));  // a's own count is replaced, b's 2 stay
  EXPECT_TRUE(a->TryHold(kA, "a", 1, 5));
  EXPECT_TRUE(b->TryHold(kA, "b", 4, 5));
  EXPECT_EQ(a->Held(kA), 5u);
  EXPECT_EQ(b->Held(kB), 0u);
  EXPECT_TRUE(a->TryHold(kA, "a", 0, 5));
  EXPECT_EQ(b->Held(kA), 4u);

  // Many servers asking at the same moment: never more than the limit.
  for (int round = 0; round < 5; ++round) {
    const std::int32_t id = 100000100 + round;
    std::atomic<int> admitted{0}, ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready < 8) std::this_thread::yield();
        if ((t % 2 == 0 ? a : b)->TryHold(id, "server" + std::to_string(t), 1, 3)) ++admitted;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(admitted, 3) << "round " << round;
    EXPECT_EQ(a->Held(id), 3u) << "round " << round;
  }
}

TEST_F(PostgresStoreTest, LeasesOfADeadServerLapseAndRenewKeepsOnlyWhatIsHeld) {
  auto a = Open();
  auto b = Open();
  EXPECT_EQ(a->lease_time(), std::chrono::seconds(1));
  ASSERT_TRUE(a->TryHold(kA, "dead", 5, 5));
  ASSERT_TRUE(a->TryHold(kB, "alive", 2, 5));
  EXPECT_FALSE(b->TryHold(kA, "b", 1, 5));
  // "alive" renews through more than a lease time; "dead" does not.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a->Renew("alive", {{kB, 3}});
  }
  EXPECT_EQ(b->Held(kA), 0u);
  EXPECT_TRUE(b->TryHold(kA, "b", 5, 5));
  EXPECT_EQ(b->Held(kB), 3u);
  EXPECT_FALSE(b->TryHold(kB, "b", 3, 5));
  // Accounts no longer named are dropped at once.
  a->Renew("alive", {{kA, 0}});
  EXPECT_EQ(b->Held(kB), 0u);
  EXPECT_EQ(b->Held(kA), 5u);
  EXPECT_EQ(Sql(url_, "SELECT count(*) FROM connection_leases WHERE server = 'alive'"), "0");
}

TEST_F(PostgresStoreTest, AStoppedDatabaseFailsCallsQuicklyAndTheStoreRecoversByItself) {
  auto store = Open();
  ASSERT_TRUE(store->Insert(MakeAccount(kA, 100)));
  ASSERT_TRUE(store->Find(kA));
  cluster_->Stop();
  auto start = Clock::now();
  try {
    store->Find(kA);
    ADD_FAILURE() << "a stopped database answered";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be reached"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(cluster_->port())), std::string::npos)
        << e.what();
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // Right after a failed connect, calls fail at once.
  start = Clock::now();
  EXPECT_THROW(store->Charge(kA, {1, 1, 1, 1}, true), StoreError);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

  cluster_->Start();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::optional<Account> found;
  while (!found && Clock::now() < deadline) {
    try {
      found = store->Find(kA);
    } catch (const StoreError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(found) << "the store did not come back with the database";
  store->ApplyCharges(std::vector<ChargeRecord>{Record(kA, 1, "after-restart")});
  EXPECT_EQ(store->Find(kA)->credit_kib, 99);
}

// Every process of the cluster stopped by a signal: the database accepts
// connections (the kernel does) but never answers.
TEST_F(PostgresStoreTest, AFrozenDatabaseMakesCallsFailWithinTheLimitNotHang) {
  auto store = Open();
  ASSERT_TRUE(store->Insert(MakeAccount(kA, 100)));
  std::vector<pid_t> pids;
  {
    std::istringstream list(
        Sql(url_, "SELECT string_agg(pid::text, ' ') FROM pg_stat_activity WHERE pid <> pg_backend_pid()"));
    for (pid_t pid = 0; list >> pid;) pids.push_back(pid);
    std::ifstream pid_file(std::filesystem::path(Sql(url_, "SHOW data_directory")) / "postmaster.pid");
    pid_t postmaster = 0;
    ASSERT_TRUE(pid_file >> postmaster);
    pids.push_back(postmaster);
  }
  for (const pid_t pid : pids) ::kill(pid, SIGSTOP);
  const auto start = Clock::now();
  EXPECT_THROW(store->Find(kA), StoreError);  // on the pooled connection
  EXPECT_THROW(store->Find(kA), StoreError);  // failing fast, or on a new one
  const auto took = Clock::now() - start;
  for (const pid_t pid : pids) ::kill(pid, SIGCONT);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_GT(took, std::chrono::milliseconds(1500));  // the first waited out its limit
}

TEST_F(PostgresStoreTest, StoresOpeningAtOnceCreateTheSchemaOnceAndANewerOneIsRefused) {
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      try {
        Open();
        ++opened;
      } catch (const StoreError& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(opened, 4);
  EXPECT_EQ(Sql(url_, "SELECT string_agg(version::text, ',') FROM korvan_schema"), "1");

  Sql(url_, "UPDATE korvan_schema SET version = 9");
  try {
    Open();
    ADD_FAILURE() << "a newer schema was accepted";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Sql(url_, "SELECT version FROM korvan_schema"), "9");
}

TEST_F(PostgresStoreTest, ErrorsNameTheDatabaseButNeverThePassword) {
  const int closed = korvan::test::FreeLoopbackPort();
  const std::vector<std::string> urls = {
      "postgresql://korvan:Pa55-secret@127.0.0.1:" + std::to_string(closed) + "/korvan",
      "postgres://korvan:Pa55-secret@127.0.0.1:" + std::to_string(closed) + "/korvan?sslmode=bogus",
      "postgresql://korvan:Pa55-secret@127.0.0.1:99999999/korvan",
  };
  for (const std::string& url : urls) {
    try {
      PostgresAccountStore store(url);
      ADD_FAILURE() << "opened " << url;
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()).find("Pa55-secret"), std::string::npos) << e.what();
    }
  }
  try {
    PostgresAccountStore store(urls[0]);
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(closed) + " cannot be reached"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(PostgresStoreTest, AccountSubcommandsWorkAgainstAUrl) {
  std::ostringstream out, err;
  const auto run = [&](std::vector<std::string> args) {
    out.str("");
    err.str("");
    return RunAccountCommand(args, out, err);
  };
  ASSERT_EQ(run({"add", "--accounts", url_, "--id", "100000001", "--password", "demo", "--credit", "10"}), kExitOk)
      << err.str();
  EXPECT_EQ(run({"add", "--accounts", url_, "--id", "100000001", "--password", "x"}), kExitFailure);
  ASSERT_EQ(run({"set", "--accounts", url_, "--id", "100000001", "--add-credit", "5", "--valid-until",
                 "2031-05-06"}),
            kExitOk)
      << err.str();
  ASSERT_EQ(run({"show", "--accounts", url_, "--id", "100000001"}), kExitOk);
  EXPECT_NE(out.str().find("credit-kib: 15.00\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("valid-until: 2031-05-06\n"), std::string::npos) << out.str();
  const auto account = Open()->Find(kA);
  ASSERT_TRUE(account && account->login);
  EXPECT_TRUE(VerifyLoginSecret(*account->login, ProofOfPassword("demo")));

  // The real program, as an operator runs it.
  const auto output = std::filesystem::temp_directory_path() / ("korvan-store-test-" + std::to_string(::getpid()));
  korvan::test::ChildProcess list(korvan::test::BinDir() / "korvan-server", {"account", "list", "--accounts", url_},
                                  output);
  EXPECT_EQ(list.Wait(), 0) << list.Output();
  EXPECT_EQ(list.Output(), "100000001 credit-kib=15.00 prepaid-until=none valid-until=2031-05-06\n");
  korvan::test::ChildProcess down(
      korvan::test::BinDir() / "korvan-server",
      {"account", "list", "--accounts", "postgresql://korvan@127.0.0.1:" +
                                            std::to_string(korvan::test::FreeLoopbackPort()) + "/korvan"},
      output);
  EXPECT_EQ(down.Wait(), kExitFailure);
  EXPECT_NE(down.Output().find("cannot be reached"), std::string::npos) << down.Output();
  std::filesystem::remove(output);
}

}  // namespace
}  // namespace korvan::server::test
