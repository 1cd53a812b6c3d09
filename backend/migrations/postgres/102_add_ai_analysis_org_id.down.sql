-- add_ai_analysis_org_id: analyses of the only organisation go back to having none
UPDATE ai_analyses SET org_id = NULL WHERE (SELECT COUNT(*) FROM organizations) = 1 AND org_id = (SELECT MIN(id) FROM organizations);
