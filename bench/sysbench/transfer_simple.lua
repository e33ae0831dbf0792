-- The plain transfer of the driver's "transfer_simple" rounds, for sysbench, over the same
-- "accounts" table (made by `transfer prepare`): move 1 between two distinct random accounts,
-- locking the lower id first, in one BEGIN ... COMMIT with text statements like the driver's.
--
--   sysbench --config-file=FILE bench/sysbench/transfer_simple.lua --threads=8 --time=20 \
--            --row_count=10000 run
--
-- A deadlock or lock wait timeout restarts the event with a new pair (sysbench's ignored errors,
-- 1213 and 1205 by default) after the transaction is rolled back.

sysbench.cmdline.options = {
  row_count = {"Accounts in the table", 10000},
  table = {"Table name", "accounts"},
}

function thread_init()
  drv = sysbench.sql.driver()
  con = drv:connect()
end

function thread_done()
  con:disconnect()
end

-- A lock wait timeout rolls back only the statement; never let the next BEGIN commit the rest.
function sysbench.hooks.before_restart_event(err)
  con:query("ROLLBACK")
end

local function update(amount, id)
  con:query(string.format("UPDATE %s SET balance = balance + %d, version = version + 1 where id = %d",
                          sysbench.opt.table, amount, id))
end

function event()
  local n = sysbench.opt.row_count
  local src = sysbench.rand.uniform(0, n - 1)
  local dst = sysbench.rand.uniform(0, n - 1)
  while dst == src do
    dst = sysbench.rand.uniform(0, n - 1)
  end

  con:query("BEGIN")
  if dst < src then
    update(1, dst)
  end
  local rs = con:query(string.format("SELECT balance FROM %s WHERE id = %d FOR UPDATE",
                                     sysbench.opt.table, src))
  local balance = tonumber(rs:fetch_row()[1])
  if balance < 1 then
    con:query("ROLLBACK")
    return
  end
  update(-1, src)
  if dst > src then
    update(1, dst)
  end
  con:query("COMMIT")
end
