-- exact_text_collation
ALTER TABLE `users` MODIFY `code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '', MODIFY `account` varchar(255) NOT NULL DEFAULT '';
ALTER TABLE `roles` MODIFY `code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `organizations` MODIFY `code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `members` MODIFY `code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `approval_flows` MODIFY `code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `projects` MODIFY `code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `project_batches` MODIFY `code` varchar(32) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `account_subjects` MODIFY `code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `materials` MODIFY `code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '', MODIFY `uniq_code` varchar(255) COLLATE utf8mb4_bin GENERATED ALWAYS AS (NULLIF(`code`, '')) VIRTUAL;
ALTER TABLE `equipments` MODIFY `code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `processes` MODIFY `code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `material_docs` MODIFY `code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `material_doc_items` MODIFY `material_code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `inspection_docs` MODIFY `code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `archives` MODIFY `code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '';
ALTER TABLE `work_logs` MODIFY `code` varchar(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '', MODIFY `uniq_code` varchar(255) COLLATE utf8mb4_bin GENERATED ALWAYS AS (NULLIF(`code`, '')) VIRTUAL;
ALTER TABLE `user_sign_tokens` MODIFY `token` varchar(255) NOT NULL DEFAULT '';
