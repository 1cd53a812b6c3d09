DELETE FROM "role_module_permissions" WHERE "module" = 'report_rd_product_trial_pass_rate';
