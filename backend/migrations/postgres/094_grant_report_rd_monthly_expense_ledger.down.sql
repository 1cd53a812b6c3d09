DELETE FROM "role_module_permissions" WHERE "module" = 'report_rd_monthly_expense_ledger';
